# cmake -P script: writes OUT_DIR/icudt<MAJOR>l_dat.S, the ICU common data of
# ARCHIVE (libicudata.a) reduced to ITEMS, as assembly that defines the
# icudt<MAJOR>_dat symbol libicuuc looks for.
cmake_minimum_required(VERSION 3.20)
set(package icudt${MAJOR}l)
set(work ${OUT_DIR}/work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/items ${work}/trimmed)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}")
  endif()
endfunction()

# The archive holds one object whose .rodata is the whole .dat package.
run(${AR} x ${ARCHIVE} ${package}_dat.o)
run(${OBJCOPY} -O binary --only-section=.rodata ${package}_dat.o ${package}.dat)
string(REPLACE ";" "\n" item_list "${ITEMS}")
file(WRITE ${work}/items.txt "${item_list}\n")
run(${ICUPKG} -x items.txt -d items ${package}.dat)
# brkitr/root.res names the other break rules and dictionaries; they are left
# out on purpose.
run(${ICUPKG} --ignore-deps --toc_prefix ${package} -s items -a items.txt new
    trimmed/${package}.dat)
run(${GENCCODE} -a gcc -e icudt${MAJOR} -d ${OUT_DIR} trimmed/${package}.dat)
