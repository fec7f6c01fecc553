// The record checks: what a desktop site drops, the page drops too.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
    brokerAddress, decodeManifest, decodePresence, decodeRecord, parseNodeKey, parsePresenceKey, passwordAllowed, withoutCredentials,
} from '../src/records.js';

const key = parseNodeKey('alice.0123abcd.7');
const hash = 'ab'.repeat(32);
const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
const record = (fields) => JSON.stringify({ name: 'n', parent: '', order: 0, matrix: identity, ...fields });

test('keys name a user and a site of 8 hex digits, and nothing else', () => {
    assert.deepEqual(parseNodeKey('alice.0123abcd.7'), { site: { user: 'alice', hex: '0123abcd' }, n: 7n });
    assert.deepEqual(parsePresenceKey('b_o-b.ffffffff'), { user: 'b_o-b', hex: 'ffffffff' });
    for (const bad of ['alice.0123abcd', 'alice.0123ABCD.1', 'alice.0123abc.1', 'al ice.0123abcd.1', 'alice.0123abcd.1.2',
        'alice.0123abcd.x', 'alice.0123abcd.', `${'a'.repeat(33)}.0123abcd.1`, 'alice.0123abcd.18446744073709551616',
        `alice.0123abcd.${'1'.repeat(21)}`])
        assert.equal(parseNodeKey(bad), null, bad);
    assert.equal(parseNodeKey('alice.0123abcd.18446744073709551615').n, 2n ** 64n - 1n);
    assert.equal(parsePresenceKey('alice.0123abcd.1'), null);
    assert.equal(parsePresenceKey(`${'a'.repeat(200)}.0123abcd`), null);
});

test('a well-formed record is taken whole; only a top node is a navigator', () => {
    assert.equal(decodeRecord(key, record({ navigator: true })).value.navigator, true);
    const r = decodeRecord(key, record({ parent: 'alice.0123abcd.2', order: 3, mesh: { scene: hash, meshes: [0, 4] }, anim: true, navigator: true }));
    assert.equal(r.reason, undefined);
    assert.deepEqual(
        { ...r.value, matrix: Array.from(r.value.matrix) },
        { name: 'n', parent: 'alice.0123abcd.2', order: 3, matrix: identity, meshScene: hash, meshes: [0, 4], anim: 1, navigator: false },
    );
});

test('records that break a rule are dropped with the reason a desktop site gives', () => {
    const cases = [
        ['x'.repeat(64 * 1024 + 1), 'record of 65537 bytes'],
        ['[1]', 'not a JSON object'],
        ['{"name": "a", ', 'not a JSON object'],
        [new Uint8Array([0x7b, 0xff, 0x7d]), 'not a JSON object'],
        [record({ name: 5 }), 'no name'],
        [record({ name: 'é'.repeat(1025) }), 'name longer than 1024 characters'],
        [record({ name: 'é'.repeat(1024) }), undefined],
        [record({ parent: 7 }), 'no parent'],
        [record({ parent: 'bob.0123abcd.1' }), 'parent is not a node of the same site'],
        [record({ parent: 'alice.0123abce.1' }), 'parent is not a node of the same site'],
        [record({ parent: 'alice.0123abcd.7' }), 'node is its own parent'],
        [record({ order: -1 }), 'no order'],
        [record({ order: 1.5 }), 'no order'],
        [record({ matrix: identity.slice(1) }), 'matrix is not 16 numbers'],
        [record({ matrix: [...identity.slice(1), '1'] }), 'matrix holds a number that is not finite'],
        [record({ matrix: [...identity.slice(1), 1e39] }), 'matrix holds a number that is not finite'],
        [record({ mesh: { scene: hash.toUpperCase(), meshes: [] } }), 'bad mesh reference'],
        [record({ mesh: { scene: hash } }), 'bad mesh reference'],
        [record({ mesh: { scene: hash, meshes: [2 ** 32] } }), 'bad mesh index'],
        [record({ mesh: { scene: hash, meshes: [-1] } }), 'bad mesh index'],
        [record({ mesh: { scene: hash, meshes: [3, 0, 3] } }), 'mesh index named twice'],
        [record({ mesh: { scene: hash, meshes: [3, 0, 4294967295] } }), undefined],
        [record({ anim: 1 }), 'anim is not true or false'],
    ];
    for (const [value, reason] of cases) assert.equal(decodeRecord(key, value).reason, reason, String(value).slice(0, 80));
    // Written as 1.0 it is not a whole number for a desktop site either (where the runtime tells).
    if (JSON.parse('1', (k, v, c) => c !== undefined)) assert.equal(decodeRecord(key, record({}).replace('"order":0', '"order":1.0')).reason, 'no order');
});

test('presence must name the site of its key', () => {
    const site = parsePresenceKey('alice.0123abcd');
    assert.equal(decodePresence(site, '{"user":"alice","site":"alice-0123abcd","joined":5}').value.joined, 5);
    assert.equal(decodePresence(site, '{"user":"alice","site":"alice-0123abce"}').reason, 'presence record names another site than its key');
    assert.equal(decodePresence(site, '{"user":"alice"}').reason, 'presence record is not {user, site, joined}');
});

test('a manifest must add up, in chunks of the fixed size, and stay within 512 MiB', () => {
    assert.deepEqual(decodeManifest('{"size":2000000,"chunks":2,"chunk":1040384}').value,
        { size: 2000000, chunks: 2, chunkBytes: 1040384, encoding: 'raw', inflated: 2000000 });
    // Deflated chunks: the inflated size is bounded as a raw one is.
    const deflated = '{"size":10,"chunks":1,"chunk":1040384,';
    assert.deepEqual(decodeManifest(`${deflated}"encoding":"deflate","inflated":4000}`).value,
        { size: 10, chunks: 1, chunkBytes: 1040384, encoding: 'deflate', inflated: 4000 });
    for (const [tail, reason] of [
        ['"encoding":"deflate"}', 'deflated manifest has no inflated size'],
        ['"encoding":"gzip","inflated":9}', "manifest's encoding is not deflate"],
        ['"encoding":"deflate","inflated":-1}', 'deflated manifest has no inflated size'],
        [`"encoding":"deflate","inflated":${512 * 1024 * 1024 + 1}}`, 'asset larger than 512 MiB'],
    ])
        assert.equal(decodeManifest(deflated + tail).reason, reason, tail);
    assert.equal(decodeManifest('{"size":0,"chunks":0,"chunk":1040384}').value.chunks, 0);
    assert.equal(decodeManifest('{"size":2000000,"chunks":1,"chunk":1040384}').reason, "manifest's chunks do not add up to its size");
    for (const bad of ['{"size":10,"chunks":10,"chunk":1}', '{"size":10,"chunks":1,"chunk":0}', '{"size":10,"chunks":1,"chunk":2000000}'])
        assert.equal(decodeManifest(bad).reason, "manifest's chunk size is not 1040384", bad);
    assert.equal(decodeManifest(`{"size":${512 * 1024 * 1024 + 1},"chunks":517,"chunk":1040384}`).reason, 'asset larger than 512 MiB');
    assert.equal(decodeManifest('{"size":-1,"chunks":0,"chunk":1}').reason, 'manifest is not {size, chunks, chunk}');
});

test('a broker address may carry credentials: they are used, and never shown', () => {
    const cases = [
        ['ws://127.0.0.1:4223', { url: 'ws://127.0.0.1:4223', user: '', pass: '' }],
        ['wss://broker.example:443/nats', { url: 'wss://broker.example:443/nats', user: '', pass: '' }],
        ['wss://alice:pw%40x@broker.example:4223', { url: 'wss://broker.example:4223', user: 'alice', pass: 'pw@x' }],
        ['ws://carol:s3cret@127.0.0.1:4223', { url: 'ws://127.0.0.1:4223', user: 'carol', pass: 's3cret' }],
        ['nats://127.0.0.1:4222', { reason: 'the broker is a ws:// or wss:// address' }],
        ['127.0.0.1:4223', { reason: 'the broker is a ws:// or wss:// address' }],
    ];
    for (const [text, want] of cases) assert.deepEqual(brokerAddress(text), want, text);
    assert.equal(withoutCredentials('could not connect to wss://carol:s3cret@host:1 (s3cret)', 's3cret'), 'could not connect to wss://host:1 (***)');
});

test('a password goes over plain ws:// only to this machine', () => {
    const cases = [
        ['ws://127.0.0.1:4223', true],
        ['ws://127.1.2.3:4223', true],
        ['ws://localhost:4223', true],
        ['ws://[::1]:4223', true],
        ['wss://broker.example:443', true],
        ['ws://broker.example:4223', false],
        ['ws://127.example.org:4223', false],
        ['ws://127.0.0.1.example.org:4223', false],
        ['ws://128.0.0.1:4223', false],
        ['ws://10.0.0.1:4223', false],
        ['ws://[::2]:4223', false],
    ];
    for (const [url, allowed] of cases) assert.equal(!passwordAllowed(url).reason, allowed, url);
    assert.match(passwordAllowed('ws://broker.example:4223').reason, /broker\.example is not on this machine/);
});
