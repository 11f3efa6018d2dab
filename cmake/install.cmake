# What `cmake --install` puts under the prefix.
#
# Linux:   bin/varnel-burn
#          lib/varnel/Varnel.fex      (where varnel-burn looks after beside itself)
#          share/man/man1/varnel-burn.1
#          share/bash-completion/completions/varnel-burn
# Windows: varnel-burn.exe and Varnel.fex side by side at the top, as a DLL
#          must lie beside the program that loads it; no manual page and no
#          completion (their generator does not run on the build machine).
#
# The folders are fixed, not GNUInstallDirs' (which may choose lib/<arch>
# under /usr): varnel-burn finds its plug-in at ../lib/varnel from its own.
if(WIN32)
  install(TARGETS varnel-burn RUNTIME DESTINATION . COMPONENT varnel)
  install(FILES $<TARGET_FILE:Varnel> DESTINATION . COMPONENT varnel)
else()
  install(TARGETS varnel-burn RUNTIME DESTINATION bin COMPONENT varnel)
  install(TARGETS Varnel LIBRARY DESTINATION lib/varnel COMPONENT varnel)
endif()
if(TARGET varnel_manual)
  install(FILES ${VARNEL_MAN_PAGE} DESTINATION share/man/man1 COMPONENT varnel)
  install(FILES ${VARNEL_BASH_COMPLETION} DESTINATION share/bash-completion/completions
          COMPONENT varnel)
endif()
