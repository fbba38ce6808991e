// GoogleTest inside a QApplication: widgets, QSignalSpy and queued calls need one.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  QApplication::setOrganizationName("KestrelBox");
  QApplication::setApplicationName("KestrelBoxCompanionTests");
  return RUN_ALL_TESTS();
}
