/*
 * Finds and deletes temporary files left behind in one directory. IsTempName judges the name
 * alone; RemoveStaleTemps runs it on the directory's entries, then checks type and owner before
 * unlinking, and skips an entry that fails a step instead of giving up.
 */
#include "config/temp_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kb::config {

bool IsTempName(std::string_view name) {
  for (std::string_view prefix : {kConfigTempPrefix, kStateTempPrefix}) {
    // The length must match exactly: ".config-" has 8 characters, so only a 24-character name gets
    // as far as the digit check.
    if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) continue;
    std::string_view suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

std::size_t RemoveStaleTemps(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link fails the regular-file test below.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);  // closes dfd too
  return removed;
}

}  // namespace kb::config
