# The tray app: widgets offscreen; the D-Bus signal and the real app twice on a private session bus.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
kb_companion_test(companion_app_tests WIDGETS DEPS companion_app Qt6::Test
  SOURCES app_about_box_test.cpp app_login_item_test.cpp app_tray_menu_test.cpp app_settings_view_test.cpp
          app_heart_icon_test.cpp
          fakes/model_fakes.cpp)
kb_companion_test(companion_app_session_tests WIDGETS SESSION CONNECTOR DEPS companion_app Qt6::Test
  SOURCES app_show_settings_signal_test.cpp app_second_copy_test.cpp app_delegate_test.cpp)
target_compile_definitions(companion_app_session_tests PRIVATE
  KB_COMPANION_EXECUTABLE="$<TARGET_FILE:KestrelBoxCompanion>")
add_dependencies(companion_app_session_tests KestrelBoxCompanion)
