// The functions behind the meta commands of the table in
// meta_commands.cpp, each run with the command's argument and the query
// buffer (see MetaCommandSpec::run).
#pragma once

#include <string>

namespace korvel::cli {

class Session;

namespace handlers {

#define KORVEL_META_HANDLER(name) void name(Session& session, const std::string& argument, const std::string& buffer)
KORVEL_META_HANDLER(quit);
KORVEL_META_HANDLER(help);
KORVEL_META_HANDLER(timing);
KORVEL_META_HANDLER(watch);
KORVEL_META_HANDLER(go);
KORVEL_META_HANDLER(goExpanded);
KORVEL_META_HANDLER(edit);
KORVEL_META_HANDLER(print);
KORVEL_META_HANDLER(reset);
KORVEL_META_HANDLER(write);
KORVEL_META_HANDLER(describe);
KORVEL_META_HANDLER(tables);
KORVEL_META_HANDLER(views);
KORVEL_META_HANDLER(indexes);
KORVEL_META_HANDLER(functions);
KORVEL_META_HANDLER(roles);
KORVEL_META_HANDLER(schemas);
KORVEL_META_HANDLER(databases);
KORVEL_META_HANDLER(alignment);
KORVEL_META_HANDLER(format);
KORVEL_META_HANDLER(pset);
KORVEL_META_HANDLER(tuplesOnly);
KORVEL_META_HANDLER(fieldSeparator);
KORVEL_META_HANDLER(expanded);
KORVEL_META_HANDLER(include);
KORVEL_META_HANDLER(includeRelative);
KORVEL_META_HANDLER(output);
KORVEL_META_HANDLER(echo);
KORVEL_META_HANDLER(connect);
KORVEL_META_HANDLER(connInfo);
KORVEL_META_HANDLER(set);
KORVEL_META_HANDLER(unset);
KORVEL_META_HANDLER(shell);
#undef KORVEL_META_HANDLER

}  // namespace handlers

}  // namespace korvel::cli
