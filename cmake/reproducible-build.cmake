# Builds whose bytes depend only on the sources and the installed packages, not on the folder they ran in, the
# machine or the time: the allowed digest a vendor pins must come out the same wherever the commit is built.
# Included by CMakeLists.txt right after project(), so that it applies to every target. What remains different on
# Windows, and why, is in docs/development.md (Reproducible builds).

# The folders as the compiler sees them become relative names in debug info, __FILE__, assertions and
# __builtin_FILE: without this the DWARF of each object names the source and build folders, and since the linker's
# build ID is a hash over the whole output, that ID (kept by the stripped companion) changed with the folder.
# -ffile-prefix-map is -fdebug-prefix-map and -fmacro-prefix-map together. The build folder of a preset lies inside
# the source folder and is covered by the first map; another one is named by the second.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE quorvan_binary_dir_inside)
if(NOT quorvan_binary_dir_inside)
  add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()
unset(quorvan_binary_dir_inside)

# No time in the sources: a use of __DATE__, __TIME__ or __TIMESTAMP__ in our code fails the build (warnings are
# errors there).
add_compile_options(-Wdate-time)

if(WIN32)
  # The PE header's TimeDateStamp would be the link's time; 0 is what a content-only build can say. (Nothing loads
  # or binds by it: the executables import no DLL of ours.)
  add_link_options(LINKER:--no-insert-timestamp)
else()
  # The build ID is a hash of the linked file's contents (Debian's default, said here so it stays so): with the
  # paths above fixed, the same sources give the same ID.
  add_link_options(LINKER:--build-id=sha1)
endif()

# Archives without member times, owners or modes (D), so that a static library is the same file in any two builds;
# Debian's binutils default to it, another toolchain may not.
foreach(language IN ITEMS C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
