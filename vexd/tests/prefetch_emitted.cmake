# Checks that the library's prefetch helpers hold prefetch instructions. g++ takes a function
# whose only effect is a prefetch for a pure one and drops its calls, so a helper can build and
# pass every test while asking for nothing.
#   cmake -DOBJDUMP=... "-DOBJECTS=<the library's object files>" -P prefetch_emitted.cmake
# Only the objects that define the helpers are listed: a debug build's whole library takes
# minutes to disassemble.
list(FILTER OBJECTS INCLUDE REGEX "/(btree_base|cached_file)\\.cpp\\.o(bj)?$")
if(NOT OBJECTS)
  message(FATAL_ERROR "no object file of btree_base.cpp or cached_file.cpp given")
endif()
execute_process(COMMAND "${OBJDUMP}" -d -C --no-show-raw-insn ${OBJECTS}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} failed on ${OBJECTS}")
endif()
# Each name as the listing heads its function, "<name>:" (a call names it without the colon).
set(span "std::span<unsigned char const, 18446744073709551615ul>")
set(helpers
    "vexd::prefetch_page(${span})"
    "vexd::prefetch_search(${span}, unsigned int, unsigned int)"
    "vexd::prefetch_leaf_edit(${span}, unsigned int, unsigned int, unsigned long)"
    "vexd::CachedFile::prefetch(unsigned long, bool)"
    "vexd::CachedFile::prefetch_bytes(unsigned long, bool)")
set(missing "")
foreach(helper IN LISTS helpers)
  string(FIND "${listing}" "<${helper}>:" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${helper}: no such function")
    continue()
  endif()
  string(SUBSTRING "${listing}" ${at} 20000 body)
  string(FIND "${body}" "\n\n" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${body}" 0 ${end} body)
  endif()
  if(NOT body MATCHES "\t(prefetch[a-z0-9]*|prfm)[ \t]")
    string(APPEND missing "\n  ${helper}: no prefetch instruction")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "prefetch helpers that ask for nothing:${missing}")
endif()
