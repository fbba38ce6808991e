// TempDir: a private temporary directory for a test.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kb::companion::testing {

// A 0700 directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    QByteArray pattern = qgetenv("TMPDIR");
    if (pattern.isEmpty()) pattern = "/tmp";
    pattern += "/kb-companion-test.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = QString::fromLocal8Bit(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.toStdString(), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const QString& path() const { return path_; }
  QString file(const QString& name) const { return path_ + u'/' + name; }

 private:
  QString path_;
};

}  // namespace kb::companion::testing
