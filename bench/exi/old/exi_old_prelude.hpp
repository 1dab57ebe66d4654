// Standard headers that the sources of the former codec include, at global scope, so that
// including those sources inside their own namespace keeps the library's names where they are.
#ifndef EXI_OLD_PRELUDE_HPP
#define EXI_OLD_PRELUDE_HPP

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#endif
