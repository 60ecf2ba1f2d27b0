# Run at every build (cmake -P): writes OUT from IN with the git revision of
# SRC, rewriting it only when its text changes, so that an unchanged
# revision rebuilds nothing. Outside a git checkout, or without git, the
# revision is "unknown"; -DCORVANE_REVISION=... given to the build wins.
if(NOT CORVANE_REVISION)
  set(CORVANE_REVISION "unknown")
  find_program(GIT git)
  if(GIT AND EXISTS "${SRC}/.git")
    execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND rev)
      set(CORVANE_REVISION "${rev}")
      execute_process(COMMAND "${GIT}" -C "${SRC}" status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND CORVANE_REVISION "-dirty")
      endif()
    endif()
  endif()
endif()
configure_file("${IN}" "${OUT}" @ONLY)
