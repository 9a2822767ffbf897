#pragma once
#include <string>

namespace kw {

// A UUID version 4 from the system's cryptographic random source, hyphenated lower case.
std::string new_uuid_v4();

}  // namespace kw
