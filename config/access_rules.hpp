#pragma once
// Which shell commands the page may call, from which windows, and the opener's URL scope.
// Filled in by the desktop shell's layer.
namespace kw::config {

struct AccessRules {};

}  // namespace kw::config
