# Sourced by the export checks: what installed headers declare for a host.

# declared_api HEADER...: the classes and functions declared with ZVACC_API.
declared_api() {
  grep -ohE '^(class|struct) ZVACC_API [A-Za-z_0-9]+|^ZVACC_API [^;(]*[A-Za-z_0-9]+\(' "$@" |
    sed -E 's/\($//' | awk '{print $NF}' | sed -E 's/^[&*]+//' | sort -u
}

# unexported_declarations EXPORTED HEADER...: each declaration the headers
# make at namespace scope without ZVACC_API (a function, or a member function
# of a class without it) whose name is not among EXPORTED (the library's
# names, C++ ones demangled, one a line): a host could call it but not link
# it. One line each, the header and the declaration.
unexported_declarations() {
  local exported=$1
  shift
  awk '
    function name(line) { match(line, /[A-Za-z_0-9~]+ *\(/); return substr(line, RSTART, RLENGTH - 1) }
    /^(class|struct) [A-Za-z_0-9]+( final)? *[:{]/ && !/ZVACC_API/ { cls = $2; next }
    /^};/ { cls = ""; next }
    cls != "" && /\) *(const)? *(noexcept)? *;$/ && !/[={]/ && !/^ *(using|typedef|friend)/ {
      sub(/ +$/, "", $0); print cls "::" name($0) "\t" FILENAME ": " $0; next }
    /^[A-Za-z_].*\(/ && !/^(ZVACC_API|inline|constexpr|template|using|typedef|static_assert|namespace|class|struct|enum|extern)/ {
      print name($0) "\t" FILENAME ": " $0 }' "$@" | while IFS=$'\t' read -r n where; do
    grep -qE "(^|::)${n}(\(|$)" <<<"$exported" || echo "$where"
  done
}
