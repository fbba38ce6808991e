// The main of every companion test program: a Qt application object for the whole run, then GoogleTest.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#ifndef KB_TEST_APPLICATION
#define KB_TEST_APPLICATION QCoreApplication
#else
#include <QGuiApplication>
#if __has_include(<QApplication>)
#include <QApplication>
#endif
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the cases needs no application object (and no display for the GUI ones).
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  KB_TEST_APPLICATION app(argc, argv);
  return RUN_ALL_TESTS();
}
