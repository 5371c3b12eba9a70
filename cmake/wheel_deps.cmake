# The wheel build (QM_STATIC_DEPS=ON), included by CMakeLists.txt after the
# dependencies are found.
#
# The static archives linked in (zlib, liblzma, PCRE2, and our own
# quillmere_core) stay private to each binary: their symbols are not exported,
# so they cannot clash with another copy in the same process, and calls
# inside the module bind directly instead of through the PLT.
add_link_options(-Wl,--exclude-libs,ALL)

# ICU's data library holds every locale, converter and dictionary (30 MB);
# the tokenizers use only NFKC/NFKD (nfkc.nrm; NFC and NFD are built into
# libicuuc) and the grapheme cluster rules of the Precompiled normalizer
# (brkitr/char.brk, found through brkitr/root.res). Character properties and
# case mapping are built into libicuuc too. qm_icu_data is a libicudata with
# only those items, under the same soname; scripts/build_wheel.sh puts its
# folder first in LD_LIBRARY_PATH so that auditwheel bundles it in place of
# the system's. The build does not link it: it replaces the system library
# only in the wheel.
enable_language(ASM)
string(REGEX MATCH "^[0-9]+" qm_icu_major "${ICU_VERSION}")
find_library(QM_ICU_DATA_ARCHIVE NAMES libicudata.a REQUIRED)
find_program(QM_ICUPKG icupkg REQUIRED)
find_program(QM_GENCCODE genccode REQUIRED)
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "QM_STATIC_DEPS needs objcopy (binutils)")
endif()
set(qm_icu_data_dir ${CMAKE_CURRENT_BINARY_DIR}/icu_data)
set(qm_icu_data_source ${qm_icu_data_dir}/icudt${qm_icu_major}l_dat.S)
set(qm_icu_data_items nfkc.nrm brkitr/root.res brkitr/res_index.res brkitr/char.brk)
add_custom_command(
  OUTPUT ${qm_icu_data_source}
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=${QM_ICU_DATA_ARCHIVE} -DMAJOR=${qm_icu_major}
          "-DITEMS=${qm_icu_data_items}" -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DICUPKG=${QM_ICUPKG} -DGENCCODE=${QM_GENCCODE} -DOUT_DIR=${qm_icu_data_dir}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/trim_icu_data.cmake
  DEPENDS ${QM_ICU_DATA_ARCHIVE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/trim_icu_data.cmake
  COMMENT "Trimming the ICU data to the items the tokenizers use"
  VERBATIM)
add_library(qm_icu_data SHARED ${qm_icu_data_source})
set_target_properties(qm_icu_data PROPERTIES
  OUTPUT_NAME icudata SOVERSION ${qm_icu_major} LINKER_LANGUAGE CXX
  LIBRARY_OUTPUT_DIRECTORY ${qm_icu_data_dir}/lib)
