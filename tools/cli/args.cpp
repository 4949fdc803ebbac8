/*
 * Each argv entry after the program name is sorted into a positional, the "--" end marker, a long
 * option with an optional "=value", or a one-letter option. The option is looked up in the
 * OptionSpec list and stored as a name/value pair in the order given. One-letter options are
 * stored under their long name, so lookups need only that name. The accessors scan these pairs
 * linearly. The number readers take the last value, parse it and check it against an inclusive
 * range, throwing UsageError with the range in its text.
 */
#include "tools/cli/args.h"

#include <cstdio>

#include "tools/cli/text.h"

namespace rtkcli {

namespace {

const OptionSpec* findLong(const std::vector<OptionSpec>& known, std::string_view name) {
    for (const OptionSpec& o : known)
        if (name == o.name) return &o;
    return nullptr;
}

const OptionSpec* findShort(const std::vector<OptionSpec>& known, char c) {
    // A shortName of 0 never matches, so specs without a letter cannot be reached through a single
    // dash.
    for (const OptionSpec& o : known)
        if (o.shortName != 0 && o.shortName == c) return &o;
    return nullptr;
}

std::string formatLimit(double v) {
    char buf[32];
    // %g keeps limits short in messages: -90 prints as "-90", 1e9 as "1e+09".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

Args Args::parse(int argc, const char* const* argv, const std::vector<OptionSpec>& known) {
    Args a;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry becomes "", which is then a positional because it is shorter than 2.
        const std::string arg = argv[i] ? argv[i] : "";
        const bool numberLike =
            arg.size() > 1 && arg[0] == '-' && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
        // A lone "-" is also a positional, being shorter than 2.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || numberLike) {
            a.positionals.push_back(arg);  // also negative numbers such as "-3.5"
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A single dash takes exactly one letter: "-ab" is rejected, not split.
        if (arg[1] != '-' && arg.size() != 2) throw UsageError("unknown option '" + arg + "'");
        const OptionSpec* spec = nullptr;
        std::string name;
        std::optional<std::string> inlineValue;
        if (arg[1] == '-') {
            name = arg.substr(2);
            // "--lat=31.2" gives name "lat" with value "31.2"; "--lat=" gives an empty but present
            // value.
            if (const std::size_t eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            spec = findLong(known, name);
        } else {
            spec = findShort(known, arg[1]);
            if (spec) name = spec->name;
        }
        if (!spec) throw UsageError("unknown option '" + arg + "'");
        std::string value;
        if (spec->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else {
                // "--lat --lon 3" forgot the latitude: an option is not a value.
                if (i + 1 >= argc || argv[i + 1] == nullptr ||
                    (argv[i + 1][0] == '-' && argv[i + 1][1] == '-' && argv[i + 1][2] != '\0'))
                    throw UsageError("option --" + name + " needs a value");
                // A lone "--", "-3" and even "-h" are taken as the value; only a double-dash word
                // is refused.
                value = argv[++i];
            }
        } else if (inlineValue) {
            throw UsageError("option --" + name + " takes no value");
        }
        // Flags are stored with an empty value, and repeated options are appended, not merged.
        a.options_.emplace_back(name, std::move(value));
    }
    return a;
}

bool Args::has(std::string_view name) const {
    for (const auto& [n, v] : options_)
        if (n == name) return true;
    return false;
}

std::optional<std::string> Args::value(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [n, v] : options_)
        if (n == name) out = v;
    return out;
}

std::vector<std::string> Args::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : options_)
        if (n == name) out.push_back(v);
    return out;
}

std::vector<std::string> Args::names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : options_) out.push_back(n);
    return out;
}

double numberOption(const Args& args, std::string_view name, double fallback, double lo, double hi) {
    const auto text = args.value(name);
    if (!text) return fallback;
    const auto v = parseDouble(*text);
    if (!v || *v < lo || *v > hi)
        throw UsageError("option --" + std::string(name) + " needs a number from " + formatLimit(lo) +
                         " to " + formatLimit(hi) + ", not '" + *text + "'");
    return *v;
}

long long integerOption(const Args& args, std::string_view name, long long fallback, long long lo,
                        long long hi) {
    const auto text = args.value(name);
    if (!text) return fallback;
    // For example, "--param1 300" with range 0 to 255 throws "needs a whole number from 0 to 255,
    // not '300'".
    const auto v = parseInteger(*text);
    if (!v || *v < lo || *v > hi)
        throw UsageError("option --" + std::string(name) + " needs a whole number from " +
                         std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + *text + "'");
    return *v;
}

}  // namespace rtkcli
