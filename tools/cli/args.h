// Command-line parsing of the rtkhost tool: "--name value", "--name=value",
// flags, positionals, "--" to end the options.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtkcli {

// A mistake in the command line: exit code 2 with a helpful line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    const char* name;  // without the leading "--"
    bool takesValue;
    char shortName = 0;  // e.g. 'h' for -h; 0 for none
};

class Args {
  public:
    // Parses argv[1..argc-1]. Throws UsageError for an unknown option, a
    // missing value or a value given to a flag.
    static Args parse(int argc, const char* const* argv, const std::vector<OptionSpec>& known);

    std::vector<std::string> positionals;

    bool has(std::string_view name) const;
    // The last value given for the option.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    // Option names in the order given (repeated options repeat).
    std::vector<std::string> names() const;

  private:
    std::vector<std::pair<std::string, std::string>> options_;
};

// Option value readers: throw UsageError naming the option on a bad value.
double numberOption(const Args& args, std::string_view name, double fallback, double lo, double hi);
long long integerOption(const Args& args, std::string_view name, long long fallback, long long lo,
                        long long hi);

}  // namespace rtkcli
