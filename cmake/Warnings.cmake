# Warnings as errors for every target of ours; link `velmarin_warnings`.
add_library(velmarin_warnings INTERFACE)
target_compile_options(velmarin_warnings INTERFACE -Wall -Wextra -Werror)
