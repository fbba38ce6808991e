// What the benchmarks read of a process in /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kb::bench {

struct ProcFigures {
  long rssKB = 0, peakKB = 0;  // VmRSS, VmHWM
  long pssKB = 0, anonKB = 0;  // the process's share of shared pages; its private heap and stacks
  long privateDirtyKB = 0;     // pages no other process can share: heap, stacks, relocated library data
  double cpuSeconds = 0;       // user + system, in clock ticks
  double systemSeconds = 0;    // the kernel's part of cpuSeconds
  long long writeBytes = 0;    // what reached the block layer
};

inline ProcFigures ReadProc(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcFigures p;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rssKB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) p.peakKB = std::stol(line.substr(6));
  }
  std::ifstream rollup(dir + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) p.pssKB = std::stol(line.substr(4));
    if (line.rfind("Anonymous:", 0) == 0) p.anonKB = std::stol(line.substr(10));
    if (line.rfind("Private_Dirty:", 0) == 0) p.privateDirtyKB = std::stol(line.substr(14));
  }
  std::ifstream statf(dir + "/stat");
  const std::string text((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long ut = 0, st = 0;
    fields >> ut >> st;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    p.cpuSeconds = double(ut + st) / tick;
    p.systemSeconds = double(st) / tick;
  }
  std::ifstream io(dir + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("write_bytes:", 0) == 0) p.writeBytes = std::stoll(line.substr(12));
  }
  return p;
}

// Resident and private dirty kilobytes of one mapped object (a file, "[heap]", "[stack]", "[anon]").
struct MappingFigures {
  std::string name;
  long rssKB = 0, privateDirtyKB = 0;
};

// /proc/<pid>/smaps summed per mapped object, most private dirty first.
inline std::vector<MappingFigures> ReadMappings(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, MappingFigures> by;
  MappingFigures* current = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    auto colon = line.find(':');
    bool field =
        colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] == ' ' && line.find(' ') > colon;
    if (!field) {  // a mapping's header: range, perms, offset, device, inode, then the name if any
      std::istringstream header(line);
      std::string skip, name;
      for (int i = 0; i < 5; ++i) header >> skip;
      std::getline(header >> std::ws, name);
      if (name.empty()) name = "[anon]";
      current = &by[name];
      current->name = name;
      continue;
    }
    if (!current) continue;
    if (line.rfind("Rss:", 0) == 0) current->rssKB += std::stol(line.substr(4));
    if (line.rfind("Private_Dirty:", 0) == 0) current->privateDirtyKB += std::stol(line.substr(14));
  }
  std::vector<MappingFigures> out;
  for (auto& [name, m] : by) out.push_back(m);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.privateDirtyKB != b.privateDirtyKB ? a.privateDirtyKB > b.privateDirtyKB : a.rssKB > b.rssKB;
  });
  return out;
}

}  // namespace kb::bench
