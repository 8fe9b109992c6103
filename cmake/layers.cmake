# The folders of the runtime, lowest first, and the folders each one builds
# on directly. A folder may include its own headers and those of every
# folder below it in this graph; a call upwards goes through a callback that
# the higher folder sets at start-up. The build checks every #include
# against this graph (cmake/check_layers.cmake).
# main's file brings every folder up and down, and the header that fills
# every folder's hooks (main and the tests include it): they stand above
# them all.
set(VESK_PROGRAM base/vesk.cpp base/vesk_hooks.h)
set(VESK_LAYERS os2 base os data exec io load codegen tools)
set(VESK_LAYER_DEPS_os2)
set(VESK_LAYER_DEPS_base os2)
set(VESK_LAYER_DEPS_os base)
set(VESK_LAYER_DEPS_data os)
set(VESK_LAYER_DEPS_exec data)
set(VESK_LAYER_DEPS_io exec)
set(VESK_LAYER_DEPS_load io)
set(VESK_LAYER_DEPS_codegen load)
set(VESK_LAYER_DEPS_tools load)

# Headers of a higher folder that a folder may include: the declared
# interface of a cycle the design has. base's errors, memory and registry
# guard themselves with the thread primitives, which report through them.
set(VESK_LAYER_SHARED_base os/thread.h os/addrlock.h)

# Upward includes that remain, as "file header": each is a cycle still to
# break with a callback. Shrink this list; never grow it.
set(VESK_LAYER_EXCEPTIONS)

# VESK_LAYER_BELOW_<folder>: every folder that <folder> may include.
foreach(layer ${VESK_LAYERS})
  set(below ${VESK_LAYER_DEPS_${layer}})
  set(todo ${below})
  while(todo)
    list(POP_FRONT todo d)
    foreach(dd ${VESK_LAYER_DEPS_${d}})
      if(NOT dd IN_LIST below)
        list(APPEND below ${dd})
        list(APPEND todo ${dd})
      endif()
    endforeach()
  endwhile()
  set(VESK_LAYER_BELOW_${layer} ${below})
endforeach()
