// The real bridge for the library's tests, with the fake hidapi preloaded and the test playing
// its wallets over the fake's control socket; and a stand-in address that outlives a bridge.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import assert from "node:assert/strict";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const BRIDGE_BIN = process.env.KORVEL_BRIDGE_BIN;
const FAKE_HIDAPI_LIB = process.env.KORVEL_FAKE_HIDAPI_LIB;
export const skip = BRIDGE_BIN && FAKE_HIDAPI_LIB ? false : "KORVEL_BRIDGE_BIN and KORVEL_FAKE_HIDAPI_LIB are not set";
const WAIT = 10000;

// Resolves with what `promise` gives, or fails the test after `ms`: every wait on the bridge
// has an end.
export function within(promise, what, ms = WAIT) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The fake hidapi's control channel: one JSON command a line, one JSON answer a line.
class FakeHid {
    #lines;
    constructor(socket) {
        this.socket = socket;
        this.#lines = createInterface({ input: socket })[Symbol.asyncIterator]();
    }

    async #reply() {
        const { value, done } = await within(this.#lines.next(), "the fake's answer");
        if (done) throw new Error("the bridge closed the fake's control channel");
        return JSON.parse(value);
    }

    async hello() {
        return (await this.#reply()).pid;
    }

    async command(cmd, args = {}) {
        this.socket.write(JSON.stringify({ cmd, ...args }) + "\n");
        const reply = await this.#reply();
        if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
        return reply.value;
    }

    plug(path, responder = "u2f") {
        return this.command("plug", { path, vendor_id: 0x03eb, product_id: 0x2403, product: "Korvel02", responder });
    }
}

// A bridge on a port the system chose, with `wallets` ({path: responder}) attached before it
// first looks; `descriptors` limits its descriptors (soft and hard).
export async function startBridge({ wallets = {}, descriptors } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "korvel-js-"));
    const control = join(dir, "control.sock");
    const server = net.createServer();
    server.listen(control);
    await once(server, "listening");
    const env = { ...process.env, LD_PRELOAD: FAKE_HIDAPI_LIB, KORVEL_FAKE_HIDAPI_CONTROL: control };
    env.KORVEL_FAKE_HIDAPI_HOLD = "1";
    env.KORVEL_LOG = "info";
    if (readFileSync(FAKE_HIDAPI_LIB).includes("libasan.so"))
        env.ASAN_OPTIONS = `verify_asan_link_order=0:${process.env.ASAN_OPTIONS ?? ""}`;
    const command = [BRIDGE_BIN, "--port", "0"];
    if (descriptors) command.unshift("prlimit", `--nofile=${descriptors}:${descriptors}`, "--");
    const child = spawn(command[0], command.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
    const [socket] = await within(once(server, "connection"), "the fake's hello");
    const fake = new FakeHid(socket);
    await fake.hello();
    for (const [path, responder] of Object.entries(wallets)) await fake.plug(path, responder);
    await fake.command("resume");
    let address;
    for await (const line of createInterface({ input: child.stdout })) {
        address = /^listening on http:\/\/(\S+)$/.exec(line)?.[1];
        if (address && !address.endsWith(":0")) break;
    }
    if (!address) throw new Error(`the bridge did not start:\n${stderr}`);
    const exited = once(child, "exit");
    return {
        address,
        fake,
        stderr: () => stderr,
        async stop() {
            child.kill();
            await exited;
            socket.destroy();
            server.close();
            rmSync(dir, { recursive: true, force: true });
            for (const report of ["ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"])
                if (stderr.includes(report)) throw new Error(`sanitizer report in the bridge's stderr:\n${stderr}`);
        },
    };
}

// Runs `run` as a page of another site would: its requests carry that site's Origin.
export function asForeignPage(run) {
    const [realFetch, RealWebSocket] = [globalThis.fetch, globalThis.WebSocket];
    const headers = { origin: "https://pages.attacker.example" };
    globalThis.fetch = (url, init) => realFetch(url, { ...init, headers });
    globalThis.WebSocket = class extends RealWebSocket {
        constructor(url) {
            super(url, { headers });
        }
    };
    return run().finally(() => Object.assign(globalThis, { fetch: realFetch, WebSocket: RealWebSocket }));
}

// An address that stays while bridges come and go: it passes each connection on to the
// bridge it names (`to(address)`), and with none it takes connections and closes them at
// once, as a machine where the bridge is not running refuses them.
export async function standIn() {
    let upstream = null;
    const open = new Set();
    const turnedAway = new Reports();
    const server = net.createServer((client) => {
        open.add(client);
        client.on("close", () => open.delete(client));
        if (!upstream) return client.destroy(turnedAway.push({ at: performance.now() }));
        const [host, port] = upstream.split(":");
        const bridge = net.connect(Number(port), host);
        open.add(bridge);
        bridge.on("close", () => open.delete(bridge));
        for (const [from, to] of [
            [client, bridge],
            [bridge, client],
        ]) {
            from.pipe(to);
            from.on("error", () => to.destroy());
            from.on("close", () => to.destroy());
        }
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    return {
        address: `127.0.0.1:${server.address().port}`,
        turnedAway, // a report of each connection taken while no bridge was named
        // Connections already passed on stay with their bridge until it closes them.
        to(address) {
            upstream = address;
        },
        close() {
            for (const socket of open) socket.destroy();
            server.close();
        },
    };
}

// What happened, in order; `next` waits for the next report that matches. Given a bridge,
// what a follower of its wallets reported.
export class Reports {
    #items = [];
    #seen = 0;
    #wake = () => {};

    constructor(kit) {
        this.following = kit?.follow({
            onWallets: (wallets, presence) => this.push({ wallets, presence }),
            onState: (state, detail) => this.push({ state, detail, at: performance.now() }),
        });
    }

    push(item) {
        this.#items.push(item);
        this.#wake();
    }

    async next(matches, what) {
        for (;;) {
            while (this.#seen < this.#items.length) {
                const item = this.#items[this.#seen++];
                if (matches(item)) return item;
            }
            await within(new Promise((resolve) => (this.#wake = resolve)), what);
        }
    }

    state(name) {
        return this.next((item) => item.state !== undefined, `state ${name}`).then((item) => {
            assert.equal(item.state, name, JSON.stringify(item));
            return item;
        });
    }

    wallets() {
        return this.next((item) => item.wallets, "wallets").then((item) => item.wallets.map((w) => w.path));
    }
}
