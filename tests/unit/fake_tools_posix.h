// Recording stand-ins for the Windows tools the installer starts (sc, reg,
// cmd, powershell, netsh), for POSIX tests. Each is a small shell script in
// a temporary directory that goes first on PATH: it appends its name and
// arguments, tab-separated, as one line to calls.log, then answers by the
// first matching rule (exit status and output), or with exit status 0 and
// no output when none matches. A rule marked once is used up by its match. A
// rule may carry a shell script that runs when it matches, standing for what
// the real tool does to the machine.
//
// Also a temporary directory for the file-backed registry stand-in.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lr::test {

inline constexpr const char* kFakeToolScript = R"(#!/bin/sh
dir=${0%/*}
line=${0##*/}
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >>"$dir/calls.log"
for r in "$dir"/rules/r*; do
  case $r in *.used|*.sh) continue ;; esac
  [ -f "$r" ] || continue
  IFS= read -r want <"$r"
  [ "$want" = "$line" ] || continue
  status=$(sed -n 2p "$r")
  sed -n '3,$p' "$r"
  [ -f "$r.sh" ] && sh "$r.sh"
  case $status in "once "*) status=${status#once }; mv "$r" "$r.used" ;; esac
  exit "$status"
done
exit 0
)";

inline std::string MakeTempDir(const std::string& tag) {
  std::string templ = "/tmp/lr-" + tag + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Call = std::vector<std::string>;  // the tool's name, then its arguments

class FakeTools {
 public:
  static constexpr const char* kTools[] = {"sc", "reg", "cmd", "powershell", "netsh"};

  FakeTools() : dir_(MakeTempDir("tools")) {
    std::filesystem::create_directory(dir_ + "/rules");
    for (const char* tool : kTools) {
      const std::string path = dir_ + "/" + tool;
      std::ofstream(path) << kFakeToolScript;
      ::chmod(path.c_str(), 0755);
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  ~FakeTools() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& dir() const { return dir_; }
  // A PATH on which the fakes come first and the shell's own tools follow.
  std::string PathValue() const { return dir_ + ":/usr/bin:/bin"; }

  // Makes a tool impossible to start.
  void Remove(const std::string& tool) { std::filesystem::remove(dir_ + "/" + tool); }

  // The call answers with this exit status and output (written as given).
  void Answer(const Call& call, int status, const std::string& output = "", bool once = false,
              const std::string& script = "") {
    char name[32];
    std::snprintf(name, sizeof name, "/rules/r%04d", rules_++);
    std::ofstream out(dir_ + name, std::ios::binary);
    out << Join(call) << "\n" << (once ? "once " : "") << status << "\n" << output;
    if (!script.empty()) std::ofstream(dir_ + name + ".sh", std::ios::binary) << script << "\n";
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::istringstream in(ReadFileText(dir_ + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
      Call c;
      size_t start = 0;
      while (true) {
        const size_t tab = line.find('\t', start);
        c.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      calls.push_back(std::move(c));
    }
    return calls;
  }

  std::string Log() const { return ReadFileText(dir_ + "/calls.log"); }
  void ClearCalls() const { std::filesystem::remove(dir_ + "/calls.log"); }

  static std::string Join(const Call& call) {
    std::string line;
    for (const auto& a : call) line += (line.empty() ? "" : "\t") + a;
    return line;
  }

 private:
  std::string dir_;
  int rules_ = 0;
};

// A directory standing for HKEY_LOCAL_MACHINE (see platform/posix/standin.h).
class FakeRegistry {
 public:
  FakeRegistry() : dir_(MakeTempDir("registry")) {}
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;
  ~FakeRegistry() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& dir() const { return dir_; }

  static std::string KeyDir(const std::string& key_path) {
    std::string rel = key_path;
    for (char& c : rel) c = c == '\\' ? '/' : c;
    return rel;
  }

  void CreateKey(const std::string& key_path) const {
    std::filesystem::create_directories(dir_ + "/" + KeyDir(key_path));
  }

  void SetValue(const std::string& key_path, const std::string& name, const std::string& type,
                const std::string& data) const {
    CreateKey(key_path);
    std::ofstream(dir_ + "/" + KeyDir(key_path) + "/" + name, std::ios::binary) << type << "\n"
                                                                                << data;
  }

  std::string ValuePath(const std::string& key_path, const std::string& name) const {
    return dir_ + "/" + KeyDir(key_path) + "/" + name;
  }

 private:
  std::string dir_;
};

}  // namespace lr::test
