# Fails when the C program in the README is not the text of examples/first.c.
file(READ ${README} readme)
file(READ ${PROGRAM} program)
string(FIND "${readme}" "```c\n${program}```" position)
if(position EQUAL -1)
    message(FATAL_ERROR "The README's C program differs from ${PROGRAM}")
endif()
