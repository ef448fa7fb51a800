#!/usr/bin/env bash
# The client library as an npm package: `npm pack` makes a tarball of the module and its
# types, which a scratch project installs and type-checks a use of with TypeScript (from npm,
# at the version below), then imports in node.
set -euo pipefail
typescript=typescript@5.9.3
library=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

tarball=$(npm pack --silent "$library")
contents=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
expected="package/korvel-bridge.d.ts package/korvel-bridge.js package/package.json "
[[ $contents == "$expected" ]] || { echo "not ok: the tarball holds $contents, not $expected"; exit 1; }

mkdir project && cd project
echo '{"name": "scratch", "private": true, "type": "module"}' > package.json
npm install --silent --no-audit --no-fund "../$tarball" "$typescript"
cat > tsconfig.json <<'JSON'
{"compilerOptions": {"strict": true, "noEmit": true, "target": "es2022", "module": "esnext",
                     "moduleResolution": "bundler", "lib": ["es2022", "dom"], "types": []},
 "files": ["use.ts"]}
JSON
cat > use.ts <<'TS'
import { Bridge, BridgeError, MAX_PAYLOAD, decodePath, type FollowedWallet } from "korvel-bridge-client";

const bridge = new Bridge(new URLSearchParams(location.search).get("bridge") ?? undefined);
const { version }: { version: string } = await bridge.info({ timeout: 2000 });
const shown: string[] = (await bridge.wallets()).map((w) => `${w.product} at ${decodePath(w.path)}`);
const following = bridge.follow({
  onWallets: (wallets: FollowedWallet[], presence) => {
    const udev: boolean = presence === "udev";
    const serials: (string | null)[] = wallets.map((w) => w.serial_number);
    console.log(udev, serials, wallets.some((w) => w.held && w.session !== null));
  },
  onState: (state, { retryIn, error }) => console.log(state, retryIn ?? 0, error?.message),
});
try {
  const wallet = await bridge.open("virtual%2Fkorvel02%2D1", { signal: AbortSignal.timeout(5000) });
  const answer: Uint8Array = await wallet.exchange(0x81, new Uint8Array(MAX_PAYLOAD), { timeout: 1000 });
  wallet.closed.then((end) => console.log(end.kind === "taken-over"));
  wallet.close();
  console.log(version, shown, answer.length);
} catch (error) {
  if (error instanceof BridgeError && (error.kind === "busy" || error.kind === "unreachable")) console.log(error.message);
}
following.stop();

// What the types refuse.
// @ts-expect-error: the kinds are named
if (new BridgeError("closed", "").kind === "gone") throw 0;
// @ts-expect-error: a payload is bytes
await (await bridge.open("x")).exchange(0x81, "hello");
// @ts-expect-error: a state handler gets the states by name
bridge.follow({ onState: (state: number) => state });
TS
npx --no-install tsc -p .
node -e 'import("korvel-bridge-client").then((kit) => { if (kit.MAX_PAYLOAD !== 7019) process.exit(1); })'
echo "package: 1 passed, 0 failed"
