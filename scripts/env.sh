# Sourced by the scripts: shared build settings.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Lets a fresh clone in another folder reuse the cache of earlier builds.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Two cores: one compile per core, ASan builds are memory hungry but fit.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
