# Sourced by scripts/demo and scripts/run-app: starts the local Elomir service with fresh
# keys unless ELOMIR_SERVICE_BASE_URL names one, and exports what the app reads.
#   start_devservice BUILD DATA_DIR LOG_FILE [SERVICE OPTIONS...]
# Sets `devservice_pid` (empty for a configured service); the caller stops it on exit.
devservice_pid=""

start_devservice() {
  local build=$1 data=$2 log=$3
  shift 3
  if [ -n "${ELOMIR_SERVICE_BASE_URL:-}" ]; then
    [ -n "${ELOMIR_SERVICE_API_KEY:-}" ] || { echo "ELOMIR_SERVICE_API_KEY must be set with ELOMIR_SERVICE_BASE_URL" >&2; return 1; }
    echo "Elomir service: $ELOMIR_SERVICE_BASE_URL"
  else
    local app_key user_key base_url=""
    app_key=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
    user_key=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
    mkdir -p "$data" "$(dirname "$log")"
    "$build/service/elomir-devservice" --port 0 --data "$data" \
        --app-key "$app_key" --user-key "$user_key" "$@" >"$log" 2>&1 &
    devservice_pid=$!
    for _ in $(seq 1 100); do
      base_url=$(sed -n 's/^listening on \(.*\)$/\1/p' "$log" | head -n 1)
      [ -n "$base_url" ] && break
      kill -0 "$devservice_pid" 2>/dev/null || { echo "the local service did not start: $(tail -n 3 "$log")" >&2; return 1; }
      sleep 0.1
    done
    [ -n "$base_url" ] || { echo "the local service is not reachable" >&2; return 1; }
    echo "Local Elomir service: $base_url (data in $data)"
    export ELOMIR_SERVICE_BASE_URL="$base_url" ELOMIR_SERVICE_API_KEY="$app_key"
    export ELOMIR_DEMO_USER_API_KEY="$user_key"
  fi
  export ELOMIR_SERVICE_SITE_NAME="${ELOMIR_SERVICE_SITE_NAME:-Elomir}"
  export ELOMIR_SERVICE_WEB_HOST="${ELOMIR_SERVICE_WEB_HOST:-$(printf '%s' "$ELOMIR_SERVICE_BASE_URL" | sed -E 's#^[a-z]+://([^/:]+).*#\1#')}"
}
