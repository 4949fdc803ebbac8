// The consumer host compiled as C++: the header's declarations must keep C
// linkage and compile cleanly in C++ hosts too.
#include "consumer.c"
