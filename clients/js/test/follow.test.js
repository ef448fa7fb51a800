// Following the wallets through the real bridge: the changes, and how following rides out a
// bridge that goes away and one that refuses the page.
import assert from "node:assert/strict";
import { once } from "node:events";
import http from "node:http";
import { after, describe, test } from "node:test";

import { Bridge, BridgeError } from "../korvel-bridge.js";
import { asForeignPage, Reports, skip, standIn, startBridge, within } from "./support.js";

describe("following the wallets", { skip }, () => {
    const stops = []; // followers, bridges and addresses, stopped whatever became of the test
    after(() => Promise.all(stops.map((stop) => stop())));
    async function bridge(options) {
        const started = await startBridge(options);
        stops.push(() => started.stop());
        return started;
    }

    test("reports the bridge unreachable while it is down, and back once it runs again", async () => {
        const address = await standIn();
        stops.push(() => address.close());
        const first = await bridge({ wallets: { "virtual/one": "u2f" } });
        address.to(first.address);
        const kit = new Bridge(address.address);
        const reports = new Reports(kit);
        stops.push(() => reports.following.stop());
        await reports.state("connecting");
        await reports.state("live");
        assert.deepEqual(await reports.wallets(), ["virtual%2Fone"]);
        const wallet = await kit.open("virtual%2Fone");

        address.to(null);
        await first.stop();
        const unreachable = await reports.state("unreachable");
        assert.equal((await within(wallet.closed, "the socket's end")).kind, "unreachable");
        // Asked again after half a second, then after twice as long each time.
        assert.equal(unreachable.detail.retryIn, 500);
        const tries = [];
        for (let i = 0; i < 3; ++i) tries.push((await address.turnedAway.next(() => true, "a try")).at);
        assert.ok(tries[1] - tries[0] >= 500 && tries[2] - tries[1] >= 1000, `tried at ${tries}`);

        const second = await bridge({ wallets: { "virtual/two": "u2f" } });
        address.to(second.address);
        await reports.state("back");
        assert.deepEqual(await reports.wallets(), ["virtual%2Ftwo"]);
        reports.following.stop();
        await reports.state("stopped");
    });

    test("waits out a 503 as long as its Retry-After says", async () => {
        // Full for good, and back in 1 s by its word: a figure neither the bridge's nor the library's own.
        const asked = [];
        const full = http.createServer((request, response) => {
            asked.push(performance.now());
            response.writeHead(503, { "Retry-After": "1" }).end();
        });
        full.listen(0, "127.0.0.1");
        await once(full, "listening");
        stops.push(() => full.closeAllConnections() ?? full.close());
        const reports = new Reports(new Bridge(`127.0.0.1:${full.address().port}`));
        stops.push(() => reports.following.stop());
        await reports.state("connecting");
        assert.equal((await reports.state("waiting")).detail.retryIn, 1000);
        await within(
            new Promise((resolve) => full.on("request", () => asked.length === 2 && resolve())),
            "the next try",
        );
        assert.ok(asked[1] - asked[0] >= 950, `asked again after ${asked[1] - asked[0]} ms`);
        reports.following.stop();
        await reports.state("stopped");
    });

    test("stops, telling why, when the bridge refuses the page", async () => {
        const refusing = await bridge();
        await asForeignPage(async () => {
            const reports = new Reports(new Bridge(refusing.address));
            stops.push(() => reports.following.stop());
            await reports.state("connecting");
            const { detail } = await reports.state("stopped");
            assert.ok(detail.error instanceof BridgeError);
            assert.equal(detail.error.kind, "not-allowed");
        });
    });
});
