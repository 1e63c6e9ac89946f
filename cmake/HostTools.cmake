# Programs the build runs (the access-table generator, the front-end embedder) must run on the
# build machine, so a cross build cannot make them itself. It builds them in a host
# configuration of this same tree (QUARVEL_HOST_TOOLS_ONLY, which defines only them and what they
# link), in <build>/host-tools with the native compiler and the compiler cache, and imports the
# results under the targets' own names; the folders that define the tools call
# quarvel_host_tool() instead of add_executable() there.

set(QUARVEL_HOST_TOOLS gen_access_tables quarvel_embed_assets)

# The host configuration: called by the top CMakeLists.txt when QUARVEL_HOST_TOOLS_ONLY is on.
macro(quarvel_host_tools_project)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  foreach(dir common platform app/context tools/embed_assets)
    add_subdirectory(${dir})
  endforeach()
  quarvel_unity_builds()
endmacro()

# The cross build's side: one external project for every tool, built before anything uses them.
function(quarvel_host_tools_build)
  include(ExternalProject)
  set(dir ${CMAKE_BINARY_DIR}/host-tools)
  set(byproducts)
  foreach(tool IN LISTS QUARVEL_HOST_TOOLS)
    list(APPEND byproducts ${dir}/bin/${tool})
  endforeach()
  find_program(QUARVEL_HOST_CXX NAMES c++ g++ REQUIRED)
  find_program(QUARVEL_HOST_CC NAMES cc gcc REQUIRED)
  ExternalProject_Add(quarvel_host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${dir}
    # No build type: the tools are small and quick either way, and unoptimised code without
    # debug information compiles fastest.
    CMAKE_ARGS -DQUARVEL_HOST_TOOLS_ONLY=ON -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_GTK=OFF
               -DQUARVEL_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=
               -DCMAKE_C_COMPILER=${QUARVEL_HOST_CC} -DCMAKE_CXX_COMPILER=${QUARVEL_HOST_CXX}
               -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${dir}/bin
               -DQUARVEL_CACHE_ROOT=${QUARVEL_CACHE_ROOT}
               -DQUARVEL_COMPILER_CACHE=${QUARVEL_COMPILER_CACHE}
    # Two jobs: the tools are a handful of units, and the cross build runs beside them.
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --parallel 2 --target ${QUARVEL_HOST_TOOLS}
    # Rebuilt (a no-op when nothing changed) on every build, so an edit to a tool takes effect.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${byproducts}
    INSTALL_COMMAND ""
    EXCLUDE_FROM_ALL ON)
  set_property(GLOBAL PROPERTY quarvel_host_tools_dir ${dir})
endfunction()

# quarvel_host_tool(<name>): in a cross build, the executable <name> of the host build, imported
# under that name, so custom commands name it in COMMAND and DEPENDS as they would the native
# target. Depending on it depends on the file, which the external project declares it makes.
function(quarvel_host_tool name)
  get_property(dir GLOBAL PROPERTY quarvel_host_tools_dir)
  add_executable(${name} IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${dir}/bin/${name})
endfunction()
