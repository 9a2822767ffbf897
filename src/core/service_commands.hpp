#pragma once
// Command bodies of the service client, each run as a task on the async runtime with the
// shared state. Argument names are those the page sends:
//
//   command           arguments           result
//   login             email, password     LoginResult
//   restore_session   -                   bool
//   me                -                   balance in seconds (integer)
//   get_profile       -                   ProfileDto
//   save_profile      profile             null (read the argument with read_profile_dto)
//   list_directions   -                   array of DirectionInfo
//   render_diagram    source, theme       SVG text
//   logout            -                   null, never fails
//
// An error is the text that rejects the page's call. Every result converts to JSON with
// `to_json` (records) or directly (null, bool, integer, text).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "core/app_core.hpp"
#include "core/records.hpp"

namespace kw::core {

// The code for a refused sign-in without an error text of the service's own.
std::string login_error_code(std::uint16_t status);

Task<std::expected<LoginResult, std::string>> login(AppCore& core, std::string email, std::string password);
Task<std::expected<bool, std::string>> restore_session(AppCore& core);
Task<std::expected<std::int64_t, std::string>> me(AppCore& core);
Task<std::expected<ProfileDto, std::string>> get_profile(AppCore& core);
Task<std::expected<std::nullptr_t, std::string>> save_profile(AppCore& core, ProfileDto profile);
Task<std::expected<std::vector<DirectionInfo>, std::string>> list_directions(AppCore& core);
Task<std::expected<std::string, std::string>> render_diagram(AppCore& core, std::string source, std::string theme);
Task<std::expected<std::nullptr_t, std::string>> logout(AppCore& core);

}  // namespace kw::core
