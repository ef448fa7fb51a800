// A page's client for KorvelBridge, the local daemon that relays a page's messages to a
// Korvel02 wallet: find the bridge, list and follow its wallets, open one, exchange U2F HID
// messages with it. One module, no dependencies; browsers, and node 22 (20 with
// --experimental-websocket).

export const DEFAULT_BRIDGE = "127.0.0.1:8178";
// The bridge frames a message into at most 119 packets of a 64-byte report.
export const MAX_PAYLOAD = 7019;

const HEADER = 7; // channel id (4 bytes), command, payload length (2 bytes), all big-endian
const EXCHANGE_TIMEOUT = 30000; // a wallet may wait that long for its owner's button
const REQUEST_TIMEOUT = 10000;
const QUIET = 60000; // the event stream sends a keep-alive comment every 25 s
const RETRY_FIRST = 500;
const RETRY_MOST = 5000;

// How a request, a socket or an exchange ended, in `kind`: "taken-over", "unplugged",
// "failed", "busy", "not-allowed", "too-large", "timeout", "unreachable" or "closed".
export class BridgeError extends Error {
    constructor(kind, message) {
        super(message);
        this.name = "BridgeError";
        this.kind = kind;
    }
}

// The bridge's reasons for closing a socket with 1000.
const REASONS = {
    "taken over by another page": "taken-over",
    "wallet unplugged": "unplugged",
    "wallet failed": "failed",
};

function closeError(code, reason) {
    const how = `the bridge closed the socket (${code}${reason ? `, ${reason}` : ""})`;
    if (code === 1009) return new BridgeError("too-large", `${how}: a message above 64 KiB`);
    if (code === 1006 || code === 1001) return new BridgeError("unreachable", `${how}: the bridge went away`);
    return new BridgeError((code === 1000 && REASONS[reason]) || "closed", how);
}

// A deadline and the caller's signal as one signal; `timedOut` tells which one fired.
function deadline(timeout, signal) {
    const controller = new AbortController();
    const timer = Number.isFinite(timeout) ? setTimeout(() => controller.abort(), timeout) : undefined;
    const abort = () => controller.abort();
    signal?.addEventListener("abort", abort);
    if (signal?.aborted) abort();
    return {
        signal: controller.signal,
        timedOut: () => controller.signal.aborted && !signal?.aborted,
        clear() {
            clearTimeout(timer);
            signal?.removeEventListener("abort", abort);
        },
    };
}

// Calls a page's handler without letting its exception end the caller's work.
function emit(handler, ...args) {
    if (handler) queueMicrotask(() => handler(...args));
}

export class Bridge {
    constructor(address = DEFAULT_BRIDGE) {
        this.address = address;
    }

    // {version}. Rejects "unreachable" when nothing answers (the bridge is not running, or
    // the browser kept the page from it) and "not-allowed" when the bridge refuses the page.
    info({ timeout = REQUEST_TIMEOUT, signal } = {}) {
        return this.#get("/api/info", timeout, signal);
    }

    // [{path, product}]; `path` is percent-encoded, as `open` takes it.
    async wallets({ timeout = REQUEST_TIMEOUT, signal } = {}) {
        return (await this.#get("/api/v1/devices", timeout, signal)).devices;
    }

    async #get(path, timeout, signal) {
        const limit = deadline(timeout, signal);
        try {
            const response = await fetch(`http://${this.address}${path}`, { signal: limit.signal, cache: "no-store" });
            if (!response.ok) throw this.#refusal(response);
            return await response.json();
        } catch (error) {
            throw this.#failure(error, limit, signal);
        } finally {
            limit.clear();
        }
    }

    #refusal(response) {
        if (response.status === 403) return new BridgeError("not-allowed", "the bridge does not serve this page (403)");
        return new Error(`the bridge answered ${response.status}`);
    }

    #failure(error, limit, signal) {
        if (signal?.aborted) return signal.reason;
        if (limit.timedOut()) return new BridgeError("timeout", `the bridge at ${this.address} did not answer in time`);
        if (error instanceof Error && !(error instanceof TypeError)) return error;
        // fetch tells a page no more: the browser may also have kept it from the bridge.
        return new BridgeError("unreachable", `the bridge at ${this.address} cannot be reached`);
    }

    // Follows the wallets: onWallets(wallets, presence) with every change (and at once), where
    // each wallet is {path, product, held, vendor_id, product_id, serial_number, session,
    // open_error} and presence "udev" or "polling"; onState(state, {retryIn, error}) whenever
    // the following changes: "connecting", "live", "unreachable" (retrying after retryIn ms),
    // "waiting" (the bridge is full and asked to come back after retryIn ms), "back" (live
    // again) and, at the end, "stopped" (by stop() or the signal; with an error when the
    // bridge refuses the page).
    follow({ onWallets, onState, signal } = {}) {
        const stop = new AbortController();
        const end = () => stop.abort();
        signal?.addEventListener("abort", end);
        this.#follow(onWallets, onState, stop.signal).finally(() => signal?.removeEventListener("abort", end));
        if (signal?.aborted) end();
        return { stop: end };
    }

    async #follow(onWallets, onState, stop) {
        let state;
        const report = (next, detail = {}) => {
            if (next !== state) emit(onState, (state = next), detail);
        };
        let retry = 0;
        let wasLive = false;
        report("connecting");
        while (!stop.aborted) {
            const ended = await this.#stream(stop, (wallets, presence, first) => {
                if (first) {
                    report(wasLive ? "back" : "live");
                    wasLive = true;
                    retry = 0;
                }
                emit(onWallets, wallets, presence);
            });
            if (stop.aborted) break;
            if (ended.error) return report("stopped", { error: ended.error });
            let wait = 0; // a stream that ended after its events is asked for again at once
            if (ended.retryAfter !== undefined) {
                wait = ended.retryAfter;
                report("waiting", { retryIn: wait });
            } else if (!ended.live) {
                wait = retry = Math.min(Math.max(2 * retry, RETRY_FIRST), RETRY_MOST);
                report("unreachable", { retryIn: wait });
            }
            const pause = deadline(wait, stop);
            await new Promise((resolve) => pause.signal.addEventListener("abort", resolve));
            pause.clear();
        }
        report("stopped");
    }

    // Reads one event stream until it ends: {live} (whether an event came), {retryAfter} (ms,
    // for a 503) or {error} (a refusal that asking again does not mend).
    async #stream(stop, onEvent) {
        const limit = deadline(REQUEST_TIMEOUT, stop);
        let live = false;
        try {
            const response = await fetch(`http://${this.address}/api/v1/events`, {
                signal: limit.signal,
                cache: "no-store",
            });
            if (response.status === 503) {
                await response.body?.cancel();
                const seconds = Number(response.headers.get("Retry-After") ?? NaN);
                return { retryAfter: (Number.isFinite(seconds) && seconds >= 0 ? seconds : RETRY_MOST / 1000) * 1000 };
            }
            if (!response.ok) return { error: this.#refusal(response) };
            limit.clear();
            const reader = response.body.getReader();
            const decoder = new TextDecoder();
            let text = "";
            for (;;) {
                // A bridge that stops answering is given up after two keep-alives' silence.
                const quiet = deadline(QUIET, stop);
                const cancel = () => reader.cancel();
                quiet.signal.addEventListener("abort", cancel);
                const { value, done } = await reader.read().finally(() => {
                    quiet.signal.removeEventListener("abort", cancel);
                    quiet.clear();
                });
                if (done) return { live };
                text += decoder.decode(value, { stream: true });
                // Events are separated by a blank line; the bridge ends its lines with "\n".
                for (let blank; (blank = text.indexOf("\n\n")) >= 0; text = text.slice(blank + 2)) {
                    const fields = {}; // "name: value" lines; a line that starts with ":" is a comment
                    for (const [, name, value] of text.slice(0, blank).matchAll(/^([^:\n]+): ?(.*)$/gm))
                        fields[name] = value;
                    if (fields.event !== "devices") continue;
                    const { devices, presence } = JSON.parse(fields.data);
                    onEvent(devices, presence, !live);
                    live = true;
                }
            }
        } catch {
            return { live };
        } finally {
            limit.clear();
        }
    }

    // The wallet at `path` (as listed), once the bridge has given it to this page; the page
    // that held it is closed. Rejects "busy" when it cannot be had (unknown, held by a page
    // whose newer request came first, or it cannot be opened), "not-allowed", "unreachable",
    // or "timeout" (the handshake waits while the holder's exchange is in flight).
    open(path, { timeout = EXCHANGE_TIMEOUT, signal } = {}) {
        if (signal?.aborted) return Promise.reject(signal.reason);
        return new Promise((resolve, reject) => {
            const socket = new WebSocket(`ws://${this.address}/api/v1/socket/${path}`);
            socket.binaryType = "arraybuffer";
            const limit = deadline(timeout, signal);
            const settle = (outcome) => {
                limit.clear();
                socket.onopen = socket.onerror = socket.onclose = null;
                outcome();
            };
            limit.signal.addEventListener("abort", () =>
                settle(() => {
                    socket.close();
                    reject(this.#failure(null, limit, signal));
                }),
            );
            socket.onopen = () => settle(() => resolve(new Wallet(socket, path)));
            // A page is shown neither the refused handshake's status nor a reason: the device
            // list tells a refused page and an absent bridge from a wallet it cannot have.
            socket.onerror = socket.onclose = () =>
                settle(() =>
                    this.wallets().then(
                        () => reject(new BridgeError("busy", `the wallet ${path} is unknown, busy or cannot be opened`)),
                        reject,
                    ),
                );
        });
    }
}

// One wallet held by this page, until `closed` settles (with the BridgeError that ended it).
class Wallet {
    #socket;
    #queue = []; // exchanges not sent yet
    #sent = null; // the exchange the bridge is answering
    #channel = 0;
    #end = null;
    #ended;

    constructor(socket, path) {
        this.path = path;
        this.#socket = socket;
        this.closed = new Promise((resolve) => {
            this.#ended = resolve;
        });
        socket.onmessage = (event) => this.#answer(event.data);
        // An error is always followed by the close, whose code and reason tell why: taken for a
        // lost connection at once, it would hide the close frame that came with it (a browser
        // under load has fired one for a socket the bridge closed with 1009).
        socket.onclose = (event) => this.#finish(closeError(event.code, event.reason));
    }

    // The wallet's answer to one U2F HID message: `command` (0x80 to 0xFF) with `payload`
    // (at most MAX_PAYLOAD bytes, as they are at the call). Messages go one at a time, in the
    // order of the calls. The bridge passes no answer on for a message the wallet refused, so
    // an exchange that times out (after `timeout` ms) once sent ends the socket, as does one
    // aborted while the wallet answers it: its answer could still come, and would be taken
    // for the next one's. One that was never sent just fails.
    exchange(command, payload = new Uint8Array(0), { timeout = EXCHANGE_TIMEOUT, signal } = {}) {
        const bytes = ArrayBuffer.isView(payload)
            ? new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength)
            : new Uint8Array(payload);
        if (!Number.isInteger(command) || command < 0x80 || command > 0xff)
            return Promise.reject(new RangeError(`the command byte ${command} is not a U2F HID command (0x80 to 0xFF)`));
        if (bytes.length > MAX_PAYLOAD)
            return Promise.reject(new RangeError(`${bytes.length} payload bytes: at most ${MAX_PAYLOAD} fit a message`));
        if (this.#end) return Promise.reject(this.#end);
        if (signal?.aborted) return Promise.reject(signal.reason);
        // Framed now, as WebSocket's own send takes its bytes at the call; the channel id is
        // set when it goes.
        const frame = new Uint8Array(HEADER + bytes.length);
        const view = new DataView(frame.buffer);
        view.setUint8(4, command);
        view.setUint16(5, bytes.length);
        frame.set(bytes, HEADER);
        return new Promise((resolve, reject) => {
            const limit = deadline(timeout, signal);
            const job = { command, frame, channel: 0 };
            job.settle = (error, answer) => {
                limit.clear();
                if (error) reject(error);
                else resolve(answer);
            };
            limit.signal.addEventListener("abort", () => {
                const timedOut = limit.timedOut() && new BridgeError("timeout", `no answer within ${timeout} ms`);
                if (job !== this.#sent) {
                    // Never sent, so nothing of it can come back: the socket goes on.
                    this.#queue.splice(this.#queue.indexOf(job), 1);
                    return job.settle(timedOut || signal.reason);
                }
                if (timedOut) return this.#finish(timedOut);
                job.settle(signal.reason);
                this.#finish(new BridgeError("closed", "an exchange was aborted while the wallet answered it"));
            });
            this.#queue.push(job);
            this.#next();
        });
    }

    // Gives the wallet back; exchanges still waiting fail with "closed".
    close() {
        this.#finish(new BridgeError("closed", "the page closed the wallet"));
    }

    #next() {
        if (this.#sent || this.#end || this.#queue.length === 0) return;
        const job = (this.#sent = this.#queue.shift());
        // A channel id of its own for every message, so that an answer names its message.
        job.channel = this.#channel = (this.#channel % 0xffffffff) + 1;
        new DataView(job.frame.buffer).setUint32(0, job.channel);
        this.#socket.send(job.frame);
    }

    #answer(data) {
        const job = this.#sent;
        const frame = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(0);
        const view = new DataView(frame.buffer);
        if (
            !job ||
            frame.length < HEADER ||
            view.getUint32(0) !== job.channel ||
            frame[4] !== job.command ||
            view.getUint16(5) !== frame.length - HEADER
        )
            return this.#finish(new BridgeError("failed", "the bridge sent a message that answers no exchange"));
        this.#sent = null;
        job.settle(null, frame.slice(HEADER));
        this.#next();
    }

    #finish(error) {
        if (this.#end) return;
        this.#end = error;
        this.#socket.onmessage = this.#socket.onclose = this.#socket.onerror = null;
        this.#socket.close();
        for (const job of [this.#sent, ...this.#queue.splice(0)]) job?.settle(error);
        this.#sent = null;
        this.#ended(error);
    }
}

// A listed path as a person reads it ("%2Fdev%2Fhidraw3" is "/dev/hidraw3").
export function decodePath(path) {
    try {
        return decodeURIComponent(path);
    } catch {
        return path;
    }
}
