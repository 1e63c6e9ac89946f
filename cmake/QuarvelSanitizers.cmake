if(QUARVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer (preset "tsan"): only the tests listed in QuarvelTesting.cmake are built and
# run. It cannot be combined with the address sanitizer above.
option(QUARVEL_TSAN "Build with ThreadSanitizer; only the concurrent tests run" OFF)
if(QUARVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# libFuzzer harnesses (preset "fuzz", clang-16): everything they link is compiled with coverage
# for the fuzzer and with ASan and UBSan; tests/fuzz links the fuzzer's main.
option(QUARVEL_FUZZ "Build the libFuzzer harnesses of tests/fuzz" OFF)
if(QUARVEL_FUZZ)
  # libstdc++ 12 offers std::expected only where __cpp_concepts says 202002L. Clang 16 implements
  # what that value stands for (conditionally trivial special members) but still reports
  # 201907L, so the build states the value itself.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
