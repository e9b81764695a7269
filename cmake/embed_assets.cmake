# vashel_embed_assets(OUT_VAR DIR FUNCTION [DEPENDS files...]): generates the asset table of DIR
# as a C++ source defining `const EmbeddedAssetTable& FUNCTION()`, rebuilt when a file of DIR
# changes. A DIR produced during the build (the front end) is not listed when configuring: it
# names in DEPENDS the files that change whenever it is rebuilt.
include_guard(GLOBAL)

function(vashel_embed_assets out_var dir function)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  if(E_DEPENDS)
    set(inputs ${E_DEPENDS})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  endif()
  set(out_dir ${PROJECT_BINARY_DIR}/manifest/generated)
  file(MAKE_DIRECTORY ${out_dir})
  set(out ${out_dir}/${function}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vashel_asset_gen assets ${dir} ${out} ${function}
    DEPENDS vashel_asset_gen ${inputs}
    COMMENT "Embedding ${dir}" VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
