# The tray app: widgets offscreen; the D-Bus signal and the real app twice on a private session bus.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kb_companion_test(companion_app_tests WIDGETS DEPS companion_app Qt6::Test
  SOURCES app_about_box_test.cpp app_login_item_test.cpp app_tray_menu_test.cpp app_settings_view_test.cpp
          app_heart_icon_test.cpp
          fakes/model_fakes.cpp)
kb_companion_test(companion_app_session_tests WIDGETS SESSION CONNECTOR DEPS companion_app Qt6::Test
  SOURCES app_show_settings_signal_test.cpp app_second_copy_test.cpp app_delegate_test.cpp app_start_test.cpp)
target_compile_definitions(companion_app_session_tests PRIVATE
  KB_COMPANION_EXECUTABLE="$<TARGET_FILE:KestrelBoxCompanion>")
add_dependencies(companion_app_session_tests KestrelBoxCompanion)
# The real companion in a Wayland session (weston headless, private bus and keyring): with a tray, its item and
# menu over D-Bus and the window after showSettings; without one, the window at start. Skipped (77) only where
# weston cannot start.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(mode tray no-tray)
  add_test(NAME app_wayland_session_${mode}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/session.sh --keyring ${Python3_EXECUTABLE}
                   ${CMAKE_CURRENT_LIST_DIR}/app_wayland_session_test.py ${mode} ${PROJECT_BINARY_DIR})
  set_tests_properties(app_wayland_session_${mode} PROPERTIES LABELS "companion;wayland" SKIP_RETURN_CODE 77
    TIMEOUT 120 ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endforeach()
# What the tray tells its user: the tooltip's line, the heart and the notifications as a connector stand-in changes
# state, over StatusNotifierItem and a notification-service stand-in; also with no notification service, and with
# no keyring (the session's bus then has no Secret Service).
foreach(mode states no-notifications)
  add_test(NAME app_tray_session_${mode}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/session.sh --keyring ${Python3_EXECUTABLE}
                   ${CMAKE_CURRENT_LIST_DIR}/app_tray_session_test.py ${mode} ${PROJECT_BINARY_DIR})
  set_tests_properties(app_tray_session_${mode} PROPERTIES LABELS "companion;wayland" SKIP_RETURN_CODE 77
    TIMEOUT 120 ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endforeach()
add_test(NAME app_tray_session_no-keyring
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/session.sh ${Python3_EXECUTABLE}
                 ${CMAKE_CURRENT_LIST_DIR}/app_tray_session_test.py no-keyring ${PROJECT_BINARY_DIR})
set_tests_properties(app_tray_session_no-keyring PROPERTIES LABELS "companion;wayland" SKIP_RETURN_CODE 77
  TIMEOUT 120 ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
# The tray and notification stand-ins live in testing/; built with the tests so a tree that builds only what ctest
# runs has them.
add_dependencies(companion_app_session_tests tray-watcher notifications-standin)
