# Sourced by scripts/test.sh and scripts/fuzz.sh: one configuration per build
# folder, so both scripts share the sanitizer build instead of making two.
#   zv_configure normal    build/       the README's build (gcc, -O2 -g1, NDEBUG)
#   zv_configure sanitize  build-asan/  clang, ASan + UBSan with assert() live,
#                                       coverage for the fuzz targets built there
#   zv_configure tsan      build-tsan/  ThreadSanitizer
# Sets ZV_BUILD_DIR. New folders use Ninja where it is installed; a folder keeps
# the generator it was made with.
zv_configure() {
  local kind=$1 gen=()
  local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  case "$kind" in
    normal)
      ZV_BUILD_DIR=build
      # Line tables only: backtraces keep file and line, the build is faster.
      args+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
    sanitize)
      ZV_BUILD_DIR=build-asan
      # -O1 with line tables only: enough for the reports, quicker to build.
      args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
             -DZV_SANITIZE=ON -DZV_BUILD_FUZZ=ON
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1") ;;
    tsan)
      ZV_BUILD_DIR=build-tsan
      args+=(-DZV_TSAN=ON
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG") ;;
    *) echo "zv_configure: unknown build $kind" >&2; return 2 ;;
  esac
  if [ ! -f "$ZV_BUILD_DIR/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
  cmake -S . -B "$ZV_BUILD_DIR" "${gen[@]}" "${args[@]}" >/dev/null
}
