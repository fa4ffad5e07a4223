# CMake package of the QUILL Console host libraries: the imported targets
# QuillConsole::qldec_opera, QuillConsole::qldec_quill and QuillConsole::qlpi4.
include("${CMAKE_CURRENT_LIST_DIR}/QuillConsoleTargets.cmake")
