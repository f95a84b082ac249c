/// @file
/// The process-wide registry of class names.
///
/// An application announces that a class of its own is present in the process
/// by registering the class's name; code elsewhere (a backend module, say) asks
/// whether a name is registered and changes its behaviour when it is. Nothing
/// is created or looked up beyond the name itself: a registered name is a flag
/// that the whole process shares.
///
///   korvel::registerClassName("Tavrin");       // e.g. at start-up
///   if (korvel::isClassNameRegistered("Tavrin")) ...
///
/// The ECPG backend writes its "Connect to ..." and "Connected to ..." debug
/// lines only while a class named "Tavrin" is registered.
///
/// Names are compared byte for byte (case-sensitive). The registry lives until
/// the process ends.
///
/// Thread-safety: every function may be called from any thread at any time.
#pragma once

#include <string_view>

namespace korvel {

/// Registers `name`. Returns true when it was not registered before.
bool registerClassName(std::string_view name);

/// Removes `name` from the registry. Returns true when it was registered.
bool unregisterClassName(std::string_view name);

/// Whether `name` is registered now.
bool isClassNameRegistered(std::string_view name);

}  // namespace korvel
