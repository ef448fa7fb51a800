// Types of korvel-bridge.js, the pages' client for KorvelBridge.

export const DEFAULT_BRIDGE: string;
export const MAX_PAYLOAD: number;

export type BridgeErrorKind =
    | "taken-over" // another page opened the wallet
    | "unplugged"
    | "failed" // the wallet stopped answering reads; it can be opened anew once listed again
    | "busy" // unknown, held by a page whose newer request came first, or it cannot be opened
    | "not-allowed" // the bridge does not serve this page's origin
    | "too-large" // the bridge closed the socket for a message above 64 KiB
    | "timeout"
    | "unreachable" // the bridge is not running, went away, or the browser kept the page from it
    | "closed"; // closed by the page, or by the bridge for a reason of its own

export class BridgeError extends Error {
    readonly name: "BridgeError";
    readonly kind: BridgeErrorKind;
    constructor(kind: BridgeErrorKind, message: string);
}

export interface RequestOptions {
    timeout?: number; // milliseconds
    signal?: AbortSignal;
}

export interface ListedWallet {
    path: string; // percent-encoded
    product: string;
}

export interface FollowedWallet extends ListedWallet {
    held: boolean;
    vendor_id: number;
    product_id: number;
    serial_number: string | null;
    session: string | null; // new for every page that opens the wallet
    open_error: string | null; // why the last open failed
}

export type Presence = "udev" | "polling";

export type FollowState = "connecting" | "live" | "unreachable" | "waiting" | "back" | "stopped";

export interface FollowDetail {
    retryIn?: number; // milliseconds, while "unreachable" or "waiting"
    error?: Error; // with "stopped", when the bridge refused the page
}

export interface FollowOptions {
    onWallets?: (wallets: FollowedWallet[], presence: Presence) => void;
    onState?: (state: FollowState, detail: FollowDetail) => void;
    signal?: AbortSignal;
}

export interface Following {
    stop(): void;
}

export class Bridge {
    readonly address: string;
    constructor(address?: string);
    info(options?: RequestOptions): Promise<{ version: string }>;
    wallets(options?: RequestOptions): Promise<ListedWallet[]>;
    follow(options?: FollowOptions): Following;
    open(path: string, options?: RequestOptions): Promise<Wallet>;
}

export interface Wallet {
    readonly path: string;
    // Settles, never rejects, with what ended the socket.
    readonly closed: Promise<BridgeError>;
    // The answer's payload; `command` is 0x80 to 0xFF, `payload` at most MAX_PAYLOAD bytes.
    exchange(command: number, payload?: BufferSource, options?: RequestOptions): Promise<Uint8Array>;
    close(): void;
}

export function decodePath(path: string): string;
