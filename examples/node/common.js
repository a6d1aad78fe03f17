// What the two example hosts share: the command line, a few commands to
// device 1, and the report of the samples taken.
//
//   --driver FOLDER  where Zarnik64.dll / Zarnik32.dll is (default: here)
//   --samples N      stop after N samples (default 1000)
//   --seconds S      or after S seconds (default 10)
//   --dump FILE      write the samples to FILE, one "channel value" a line
'use strict';

const fs = require('fs');

function parseOptions(argv) {
  const options = { driver: __dirname, samples: 1000, seconds: 10, dump: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in options) || i + 1 >= argv.length) throw new Error(`unknown or incomplete option ${argv[i]}`);
    options[key] = typeof options[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return options;
}

// Opens the devices and talks to device 1 in command mode, where the
// stream is quiet; "RST" starts it again. False when OPENPORT failed.
function openAndTalk(zrk) {
  const opened = zrk.OPENPORT();
  console.log(`driver ${zrk.VERSION().toFixed(1)}, OPENPORT ${opened} (${zrk.RESULTTEXT(opened)}), ` +
              `${zrk.DEVICECOUNT()} device(s)`);
  if (opened !== 0) return false;
  zrk.COMMANDMODE();
  const value = [0];
  const firmware = zrk.READCOMMAND('FWVER', value);
  console.log(`FWVER? ${firmware} ${value[0].toFixed(2)}`);
  const written = zrk.WRITECOMMAND('THRESH', 1.25);
  const read = zrk.READCOMMAND('THRESH', value);
  console.log(`THRESH=1.25 ${written}, THRESH? ${read} ${value[0].toFixed(2)}`);
  zrk.EXECUTECOMMAND('RST');
  return true;
}

function report(channels, values, count, seconds, dump) {
  console.log(`samples ${count} in ${seconds.toFixed(1)} s`);
  const perChannel = new Map();
  for (let i = 0; i < count; ++i) {
    const entry = perChannel.get(channels[i]) || { n: 0, last: 0 };
    entry.n += 1;
    entry.last = values[i];
    perChannel.set(channels[i], entry);
  }
  for (const [channel, entry] of [...perChannel].sort((a, b) => a[0] - b[0]))
    console.log(`  channel ${channel}: ${entry.n} samples, last ${entry.last}`);
  if (dump) {
    const lines = [];
    for (let i = 0; i < count; ++i) lines.push(`${channels[i]} ${values[i]}`);
    fs.writeFileSync(dump, lines.join('\n') + '\n');
  }
}

module.exports = { parseOptions, openAndTalk, report };
