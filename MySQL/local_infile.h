// LOAD DATA LOCAL INFILE of KorvelMySQL (local_infile.cpp).
#pragma once

#include <string>
#include <vector>

struct st_mysql;

namespace korvel::mysql {

// Whether `asked` is a regular file that is one of `allowed`, or under one of
// its directories at any depth, once links and dots are resolved.
bool isAllowedLocalFile(const std::string& asked, const std::vector<std::string>& allowed);

// Before connecting: LOAD DATA LOCAL off when `allowed` is empty; else on,
// with a handler that sends only files isAllowedLocalFile accepts. `allowed`
// must outlive the handle (it is the client's configuration).
void configureLocalInfile(st_mysql* handle, const std::vector<std::string>& allowed);

}  // namespace korvel::mysql
