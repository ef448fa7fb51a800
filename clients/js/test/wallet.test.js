// Opening a wallet and exchanging messages with it through the real bridge and the virtual
// wallet: the framing and its checks, and how each way a socket ends reaches the page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Bridge, BridgeError, MAX_PAYLOAD } from "../korvel-bridge.js";
import { asForeignPage, skip, standIn, startBridge, within } from "./support.js";

const PING = 0x81;
const MSG = 0x83;
const U2F_VERSION = new Uint8Array([0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00]);
const encoded = (path) => encodeURIComponent(path).replace(/[^A-Za-z0-9%]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const bytes = (length) => Uint8Array.from({ length }, (_, i) => (i * 7 + 1) % 256);

async function rejectsWith(promise, kind) {
    const error = await within(promise.then(() => assert.fail(`resolved instead of "${kind}"`), (e) => e), kind);
    assert.ok(error instanceof BridgeError, `${error}`);
    assert.equal(error.kind, kind, error.message);
    return error;
}

// The socket under the next wallet the library opens, to send what the library would not.
function nextSocket() {
    const RealWebSocket = globalThis.WebSocket;
    return new Promise((resolve) => {
        globalThis.WebSocket = class extends RealWebSocket {
            constructor(...args) {
                super(...args);
                globalThis.WebSocket = RealWebSocket;
                resolve(this);
            }
        };
    });
}

describe("a wallet", { skip }, () => {
    let bridge, kit;
    const wallets = { "virtual/korvel02-1": "u2f", "virtual/echo:1": "echo" };
    for (const name of ["taken", "unplugged", "failing", "silent", "large", "aborted", "queued"])
        wallets[`virtual/${name}`] = ["failing", "silent", "aborted"].includes(name) ? "none" : "u2f";
    before(async () => {
        bridge = await startBridge({ wallets });
        kit = new Bridge(bridge.address);
    });
    after(() => bridge?.stop());

    test("is listed with its encoded path and answers a PING of every framing size", async () => {
        assert.deepEqual(await kit.info(), { version: "1.5.0" });
        const listed = (await kit.wallets()).map((w) => w.path).sort();
        assert.deepEqual(listed, Object.keys(wallets).map(encoded).sort());
        const wallet = await kit.open(encoded("virtual/korvel02-1"));
        // One packet holds 57 payload bytes, each further one 59; a single frame at most 7,019.
        for (const size of [0, 1, 57, 58, 116, 117, MAX_PAYLOAD]) {
            const payload = bytes(size);
            assert.deepEqual(await wallet.exchange(PING, payload), payload, `${size} bytes`);
        }
        const answer = await wallet.exchange(MSG, U2F_VERSION.buffer); // an ArrayBuffer does as well
        assert.deepEqual([...answer], [...new TextEncoder().encode("U2F_V2"), 0x90, 0x00]);
        wallet.close();
        assert.equal((await wallet.closed).kind, "closed");
    });

    test("frames each message whole and on a channel of its own, and takes its answers in order", async () => {
        // The echo device sends every packet back as it is: the answer is the very frame sent.
        const wallet = await kit.open(encoded("virtual/echo:1"));
        const sent = [bytes(3), bytes(200), bytes(0)];
        const answers = await Promise.all(sent.map((payload, i) => wallet.exchange(0x80 + i * 0x10, payload)));
        assert.deepEqual(answers, sent);
        wallet.close();
    });

    test("sends each payload as it was when its exchange was asked for", async () => {
        // The page reuses one buffer; the second message waits for the first one's answer.
        const wallet = await kit.open(encoded("virtual/echo:1"));
        const buffer = Uint8Array.of(1, 2, 3);
        const first = wallet.exchange(PING, buffer);
        buffer.set([4, 5, 6]);
        const second = wallet.exchange(PING, buffer.subarray(1));
        buffer.set([7, 8, 9]);
        assert.deepEqual(await first, Uint8Array.of(1, 2, 3));
        assert.deepEqual(await second, Uint8Array.of(5, 6));
        wallet.close();
    });

    test("times out an exchange that was never sent without ending the one the wallet answers", async () => {
        // REGISTER waits for the owner's press; the PING behind it gives up first.
        const wallet = await kit.open(encoded("virtual/queued"));
        const register = Uint8Array.of(0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x40, ...bytes(64), 0x00, 0x00);
        const waiting = wallet.exchange(MSG, register, { timeout: Infinity });
        await rejectsWith(wallet.exchange(PING, bytes(1), { timeout: 50 }), "timeout");
        await bridge.fake.command("wait_for_blocked_read", { path: "virtual/queued", timeout_ms: 5000 });
        assert.equal(await bridge.fake.command("press", { path: "virtual/queued" }), true);
        const answer = await within(waiting, "the registration");
        assert.deepEqual([...answer.subarray(-2)], [0x90, 0x00]);
        assert.deepEqual(await wallet.exchange(PING, bytes(2)), bytes(2), "the socket goes on");
        wallet.close();
        assert.equal((await wallet.closed).kind, "closed");
    });

    test("refuses what no wallet would answer before it is sent", async () => {
        const wallet = await kit.open(encoded("virtual/korvel02-1"));
        for (const [command, payload] of [
            [PING, bytes(MAX_PAYLOAD + 1)], // the bridge drops it without an answer
            [0x01, bytes(1)], // a continuation packet's sequence number, not a command
            [0x100, bytes(1)],
            [1.5, bytes(1)],
        ])
            await assert.rejects(wallet.exchange(command, payload), RangeError, `${command}, ${payload.length} bytes`);
        assert.deepEqual(await wallet.exchange(PING, bytes(4)), bytes(4), "the socket goes on");
        wallet.close();
    });

    test("ends with the reason the bridge gives, every exchange in flight failing with it", async () => {
        const causes = {
            "taken-over": async (path) => {
                const wallet = await kit.open(path);
                const newer = await kit.open(path);
                return [wallet, () => newer.close()];
            },
            unplugged: async (path) => {
                const wallet = await kit.open(path);
                await bridge.fake.command("unplug", { path: decodeURIComponent(path) });
                return [wallet];
            },
            failed: async (path) => {
                const wallet = await kit.open(path);
                const waiting = wallet.exchange(PING, bytes(1));
                await bridge.fake.command("wait_for_blocked_read", { path: decodeURIComponent(path), timeout_ms: 5000 });
                await bridge.fake.command("fail_reads", { path: decodeURIComponent(path), fail: true });
                return [wallet, () => rejectsWith(waiting, "failed")];
            },
            "too-large": async (path) => {
                const socket = nextSocket();
                const wallet = await kit.open(path);
                (await socket).send(new Uint8Array(64 * 1024 + 1));
                return [wallet];
            },
        };
        const paths = { "taken-over": "taken", unplugged: "unplugged", failed: "failing", "too-large": "large" };
        for (const [kind, cause] of Object.entries(causes)) {
            const [wallet, andThen] = await cause(encoded(`virtual/${paths[kind]}`));
            await andThen?.();
            assert.equal((await within(wallet.closed, kind)).kind, kind);
            await rejectsWith(wallet.exchange(PING, bytes(1)), kind);
        }
    });

    test("times out an exchange that gets no answer, and ends the socket, whose answer could still come", async () => {
        const wallet = await kit.open(encoded("virtual/silent"));
        const error = await rejectsWith(wallet.exchange(PING, bytes(1), { timeout: 100 }), "timeout");
        assert.equal(await wallet.closed, error);
    });

    test("drops an aborted exchange that was not sent yet, and ends the socket for one that was", async () => {
        const wallet = await kit.open(encoded("virtual/aborted"));
        const asked = new AbortController();
        const queued = new AbortController();
        const first = wallet.exchange(PING, bytes(1), { signal: asked.signal });
        const second = wallet.exchange(PING, bytes(2), { signal: queued.signal });
        const third = wallet.exchange(PING, bytes(3));
        queued.abort(new Error("not wanted"));
        await assert.rejects(second, { message: "not wanted" });
        await bridge.fake.command("wait_for_blocked_read", { path: "virtual/aborted", timeout_ms: 5000 });
        asked.abort(new Error("given up"));
        await assert.rejects(first, { message: "given up" });
        await rejectsWith(third, "closed");
        assert.equal((await wallet.closed).kind, "closed");
    });

    test("is told busy when the bridge cannot give it, and not allowed to a page of another site", async () => {
        await rejectsWith(kit.open("virtual%2Fnone"), "busy");
        await asForeignPage(async () => {
            await rejectsWith(kit.open(encoded("virtual/korvel02-1")), "not-allowed");
            await rejectsWith(kit.info(), "not-allowed");
            await rejectsWith(kit.wallets(), "not-allowed");
        });
    });

    test("is told unreachable where no bridge runs", async () => {
        const nobody = await standIn();
        try {
            const absent = new Bridge(nobody.address);
            await rejectsWith(absent.info(), "unreachable");
            await rejectsWith(absent.wallets(), "unreachable");
            await rejectsWith(absent.open(encoded("virtual/korvel02-1")), "unreachable");
        } finally {
            nobody.close();
        }
    });
});
