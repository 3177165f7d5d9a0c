#pragma once

// Validators of attribute keys and node paths. Each accepts exactly the language of its
// pattern, in one pass and without backtracking, since paths are checked on every lookup:
//   key           ^[a-zA-Z][a-zA-Z-_\d\.]*$
//   modifier key  ^_[a-zA-Z][a-zA-Z-_\d\.]*$
//   absolute path ^/([a-zA-Z-_\d]+/)*$
//   relative path ^((\./)|((\.\./)*([a-zA-Z-_\d]+/)*))$

#include <string_view>

bool ekIsValidKey(std::string_view key) noexcept;
bool ekIsValidModifierKey(std::string_view key) noexcept;
bool ekIsValidAbsoluteNodePath(std::string_view path) noexcept;
bool ekIsValidRelativeNodePath(std::string_view path) noexcept;
