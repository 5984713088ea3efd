# Sourced by the bench scripts that time with hyperfine: installs it when it is missing.
# Only benchmarks need it, so CI does not install it.
if ! command -v hyperfine >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends hyperfine \
    >/dev/null || { echo "cannot install hyperfine" >&2; exit 1; }
fi
