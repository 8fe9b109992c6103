# Writes OUT: the build stamp that cache files carry, "VESK " and the date and
# time of this build (UTC), so that a rebuilt runtime never uses the cache
# files of an older build.
string(TIMESTAMP month "%b" UTC)
string(TIMESTAMP day "%d" UTC)
string(TIMESTAMP rest "%Y %H:%M:%S" UTC)
string(REGEX REPLACE "^0" " " day "${day}")
file(WRITE "${OUT}.new" "extern const char cache_build_stamp[26];\nconst char cache_build_stamp[26] = \"VESK ${month} ${day} ${rest}\";\n")
file(RENAME "${OUT}.new" "${OUT}")
