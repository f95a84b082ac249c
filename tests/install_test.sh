#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed
# CLI finds the installed modules, and that an application builds against the
# installed headers and library through pkg-config and through CMake.
#   install_test.sh BUILD_DIR SANITIZER_FLAGS
set -euo pipefail
build=$1
flags=${2:-}
prefix=$(mktemp -d /tmp/korvel-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

cd "$prefix"
out=$(env -u KORVEL_MODULE_PATH "$prefix/bin/korvel" --format json --database "$prefix/t.db" "select 41 + 1 as answer")
[ "$out" = '{"answer":42}' ] || { echo "installed CLI printed: $out"; exit 1; }
# The installed MySQL module, when the test server of scripts/mysql-server is there.
if [ -n "${KORVEL_MY_PORT:-}" ]; then
  out=$(env -u KORVEL_MODULE_PATH KORVEL_PASSWORD="$KORVEL_MY_PASSWORD" "$prefix/bin/korvel" --backend MySQL \
    --database "$KORVEL_MY_DATABASE@$KORVEL_MY_HOST:$KORVEL_MY_PORT" --user "$KORVEL_MY_USER" --format json \
    "select 41 + 1 as answer")
  [ "$out" = '{"answer":42}' ] || { echo "installed CLI with MySQL printed: $out"; exit 1; }
fi

# The manual page and the bash completion script, made from the same tables
# as --help and \?: every option of --help and every meta command is there.
manual=$(find "$prefix" -path '*/man1/korvel.1' | head -1)
[ -n "$manual" ] || { echo "no korvel.1 installed"; exit 1; }
completion=$(find "$prefix" -path '*/bash-completion/completions/korvel' | head -1)
[ -n "$completion" ] || { echo "no bash completion installed"; exit 1; }
grep -q '^\.TH KORVEL 1' "$manual" || { echo "korvel.1 has no title line"; exit 1; }
# (in roff, '-' is written '\-' and a backslash '\e').
for word in '\-\-format' '\-\-no\-align' '\-\-pset' '\econninfo' '\ewatch'; do
  grep -q -F -- "$word" "$manual" || { echo "korvel.1 does not mention $word"; exit 1; }
done
words=$(bash -c 'source "$1"; COMP_WORDS=(korvel --form); COMP_CWORD=1; _korvel; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
[ "$words" = --format ] || { echo "bash completion of --form gave: $words"; exit 1; }

cat > app.cpp <<'CPP'
#include <korvel/korvel.h>
#include <iostream>
int main(int, char** argv) {
  auto db = korvel::Korvel::create({.backend = "SQLite", .database = argv[1]});
  for (const korvel::Value& row : db->query("SELECT 'installed' AS word"))
    std::cout << row.asRecord()->at("word").text() << "\n";
}
CPP
libdir=$(dirname "$(find "$prefix" -name korvel.pc | head -1)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The .pc file leaves the language standard to its user (a C++23 project
# stays C++23) and names only the engines whose modules were installed.
if pkg-config --cflags korvel | grep -q -- '-std='; then echo "korvel.pc forces a standard"; exit 1; fi
description=$(grep '^Description:' "$libdir/pkgconfig/korvel.pc")
for module in "$prefix"/lib*/korvel/modules/*.so; do
  name=$(basename "$module" .so)
  case $name in Postgres) name=libpq ;; ECPG) name=libecpg ;; MySQL) name=MySQL ;; esac
  echo "$description" | grep -q "$name" || { echo "korvel.pc does not name $name: $description"; exit 1; }
done
if [ ! -e "$libdir/korvel/modules/MySQL.so" ] && echo "$description" | grep -q MySQL; then
  echo "korvel.pc names MySQL, which was not built: $description"; exit 1
fi
# shellcheck disable=SC2046,SC2086
g++ -std=c++23 $flags app.cpp -o app-pc $(pkg-config --cflags --libs korvel) -Wl,-rpath,"$libdir"
[ "$(./app-pc "$prefix/a.db")" = installed ] || { echo "pkg-config application failed"; exit 1; }

mkdir consumer && cd consumer
cat > CMakeLists.txt <<CM
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
# No CMAKE_CXX_STANDARD: the package's compile features ask for C++20.
find_package(Korvel REQUIRED)
add_executable(app ../app.cpp)
target_compile_options(app PRIVATE $flags)
target_link_options(app PRIVATE $flags)
target_link_libraries(app PRIVATE Korvel::korvel)
CM
cmake -S . -B b -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build b >/dev/null
[ "$(./b/app "$prefix/b.db")" = installed ] || { echo "find_package application failed"; exit 1; }
echo "install tree works"
