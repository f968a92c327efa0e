# Fails the build when a guest image outgrows the memory it must fit in.
file(SIZE ${FILE} size)
math(EXPR max "${MAX_SIZE}")
if(size GREATER max)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${FILE} is ${size} bytes, more than the ${max} bytes it may occupy")
endif()
