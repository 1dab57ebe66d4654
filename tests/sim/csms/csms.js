#!/usr/bin/env node
// The CSMS of the station simulation: an OCPP-J 1.6 server (ocpp-rpc) over TLS on loopback.
//
//   node csms.js --cert F --key F [--port N]
//
// Events go to standard output, one line each, for the simulation to wait on:
//   listening <port>
//   connect <identity> <protocol>
//   call <action> <params as JSON>            a call of the station, answered as a CSMS would
//   result <action> <response as JSON>        the station's answer to a call of ours
//   disconnect <identity> <code>
// Commands come on standard input, one line each:
//   call <action> <params as JSON>            a call to the connected station
//   close                                     closes the station's connection (code 1000)
'use strict';
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { RPCServer } = require('ocpp-rpc');

function arg(name, fallback) {
    const i = process.argv.indexOf('--' + name);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
function out(line) { process.stdout.write(line + '\n'); }

const now = () => new Date().toISOString();
const answers = {
    BootNotification: () => ({ status: 'Accepted', currentTime: now(), interval: 10 }),
    Heartbeat: () => ({ currentTime: now() }),
    Authorize: () => ({ idTagInfo: { status: 'Accepted' } }),
    StartTransaction: () => ({ transactionId: 1, idTagInfo: { status: 'Accepted' } }),
    StopTransaction: () => ({ idTagInfo: { status: 'Accepted' } }),
    DataTransfer: () => ({ status: 'Accepted' }),
};

const rpc = new RPCServer({ protocols: ['ocpp1.6'], strictMode: false });
let current = null;
rpc.auth((accept, reject, handshake) => accept({}));
rpc.on('client', (client) => {
    current = client;
    out(`connect ${client.identity} ${client.protocol}`);
    client.handle(({ method, params }) => {
        out(`call ${method} ${JSON.stringify(params)}`);
        return (answers[method] || (() => ({})))();
    });
    client.on('close', ({ code }) => {
        out(`disconnect ${client.identity} ${code}`);
        if (current === client) current = null;
    });
});

const server = https.createServer({ cert: fs.readFileSync(arg('cert')), key: fs.readFileSync(arg('key')) });
server.on('upgrade', rpc.handleUpgrade);
server.listen(Number(arg('port', '0')), '127.0.0.1', () => out(`listening ${server.address().port}`));

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    const m = /^(\w+)\s*(\S*)\s*(.*)$/.exec(line.trim());
    if (!m) return;
    if (m[1] === 'close') {
        if (current) current.close({ code: 1000 });
        return;
    }
    if (m[1] === 'call' && current) {
        try {
            const res = await current.call(m[2], JSON.parse(m[3] || '{}'));
            out(`result ${m[2]} ${JSON.stringify(res)}`);
        } catch (e) {
            out(`result ${m[2]} error ${JSON.stringify(String(e && e.message))}`);
        }
    }
}).on('close', () => process.exit(0));
