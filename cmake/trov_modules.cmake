# trov_module_directory(<target> DIR <dir> PINS <kind> <companion target> [<kind> <target>...]
#                       [COMPRESS] [BUILD <number>])
#
# Makes <dir> a module directory, built by the new target <target>: a copy of
# each companion library under its own file name, and zm000_64.dat, the
# loader image packed with a table that pins each kind to the SHA-256 of its
# companion, signed with the module-signing key and certified by the root
# key. Tests point it at test companions to get directories of their own.
# BUILD packs the image with that build number (the packer's default else).
# When the build cannot sign modules (TROV_MODULE_KEY empty, only the root's
# public key given) no zm000_64.dat is written; TROV_MODULE_UNSIGNED_REASON
# says why, for tests to skip with.
function(trov_module_directory target)
  cmake_parse_arguments(ARG "COMPRESS" "DIR;BUILD" "PINS" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_PINS)
    message(FATAL_ERROR "trov_module_directory(${target}): DIR and PINS are required")
  endif()
  set(pins ${ARG_PINS})
  set(copies "")
  set(pin_args "")
  set(companions "")
  while(pins)
    list(POP_FRONT pins kind companion)
    set(copy ${ARG_DIR}/$<TARGET_FILE_NAME:${companion}>)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${companion}> ${copy})
    list(APPEND pin_args --pin ${kind}=${copy})
    list(APPEND companions ${companion})
  endwhile()
  set(pack_options "")
  if(ARG_COMPRESS)
    list(APPEND pack_options --compress)
  endif()
  if(ARG_BUILD)
    list(APPEND pack_options --build ${ARG_BUILD})
  endif()

  set(payload ${CMAKE_CURRENT_BINARY_DIR}/${target}.payload)
  set(pack
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_DIR}
    ${copies}
    COMMAND modpack_tool --elf $<TARGET_FILE:loader_image> ${pin_args} ${pack_options} --out ${payload})
  if(TROV_MODULE_KEY)
    set(image ${ARG_DIR}/zm000_64.dat)
    add_custom_command(OUTPUT ${image} ${payload}
      ${pack}
      COMMAND ${TROV_PYTHON} -B ${TROV_SIGNER} sign --signer ${TROV_MODULE_KEY}
        --root ${TROV_ROOT_KEY} --name ${TROV_SIGNER_NAME_MODULE} --in ${payload} --out ${image}
      DEPENDS modpack_tool loader_image ${companions} ${TROV_SIGNER_SOURCES}
        ${TROV_MODULE_KEY}.key ${TROV_ROOT_KEY}.key
      COMMENT "Packing and signing the loader image into ${ARG_DIR}"
      VERBATIM)
  else()
    set(image ${payload})
    add_custom_command(OUTPUT ${payload}
      ${pack}
      DEPENDS modpack_tool loader_image ${companions}
      COMMENT "Packing the loader image for ${ARG_DIR} (not signed: ${TROV_MODULE_UNSIGNED_REASON})"
      VERBATIM)
  endif()
  add_custom_target(${target} ALL DEPENDS ${image})
endfunction()

# trov_freestanding_image(<target> <source>...)
#
# A position-independent x86-64 shared object of freestanding C, linked by
# modules/loader/image.ld into the code, read-only and writable parts the
# packer lays out. Built without sanitizer, coverage or stack-protector
# instrumentation whatever the build adds to other targets.
function(trov_freestanding_image target)
  add_library(${target} MODULE ${ARGN})
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX
        "^-fsanitize|^--coverage|^-fprofile|^-ftest-coverage|^-fstack-protector")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE
    -O2 -ffreestanding -fno-builtin -fvisibility=hidden -fno-stack-protector -fno-sanitize=all
    -fno-profile-arcs -fno-test-coverage -fno-asynchronous-unwind-tables -fno-unwind-tables
    $<$<C_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns>
    $<$<C_COMPILER_ID:Clang>:-fno-profile-instr-generate -fno-coverage-mapping>)
  set(script ${PROJECT_SOURCE_DIR}/modules/loader/image.ld)
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,-T,${script} -Wl,-e,loader_main -Wl,-z,norelro -Wl,--build-id=none
    -Wl,-z,noexecstack -Wl,--hash-style=gnu)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
endfunction()
