// A follower that finds the bridge serving as many event streams as it can comes back when
// the bridge says, not sooner: a test of its own, so that its wait runs beside the others.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Bridge } from "../korvel-bridge.js";
import { Reports, skip, startBridge } from "./support.js";

test("following waits out Retry-After when the bridge serves as many streams as it can", { skip }, async () => {
    // The bridge's limit on streams follows from its descriptors, which are few here.
    const full = await startBridge({ descriptors: 256 });
    const streams = [];
    let reports;
    try {
        let refused;
        while ((refused = await fetch(`http://${full.address}/api/v1/events`)).status !== 503) {
            assert.equal(refused.status, 200);
            assert.ok(streams.push(refused) <= 256, "no stream was refused");
        }
        await refused.body.cancel();
        const retryAfter = Number(refused.headers.get("Retry-After")) * 1000;
        assert.ok(retryAfter > 0, refused.headers.get("Retry-After"));
        reports = new Reports(new Bridge(full.address));
        await reports.state("connecting");
        const waiting = await reports.state("waiting");
        assert.equal(waiting.detail.retryIn, retryAfter);
        await streams.pop().body.cancel();
        const live = await reports.state("live");
        assert.ok(live.at - waiting.at >= retryAfter - 100, `came back after ${live.at - waiting.at} ms`);
    } finally {
        reports?.following.stop();
        await Promise.all(streams.map((stream) => stream.body.cancel()));
        await full.stop();
    }
});
