// Which cases of a browser suite run, from the script's arguments:
// `--only REGEX` keeps the cases whose name matches, `--skip REGEX` drops
// them; each may be given more than once. Without arguments every case runs.
// A long suite runs as several test entries this way, each on a server of
// its own, and a case added to the file runs in the entry that skips the
// others.
'use strict';

function selectCases(cases, argv = process.argv.slice(2)) {
  const only = [];
  const skip = [];
  for (let i = 0; i < argv.length; i++) {
    if ((argv[i] === '--only' || argv[i] === '--skip') && i + 1 < argv.length) {
      (argv[i] === '--only' ? only : skip).push(new RegExp(argv[++i]));
    } else {
      throw new Error('unknown argument: ' + argv[i]);
    }
  }
  const chosen = cases.filter((c) => (only.length === 0 || only.some((r) => r.test(c.name))) &&
    !skip.some((r) => r.test(c.name)));
  if (chosen.length === 0) throw new Error('no case matches ' + argv.join(' '));
  return chosen;
}

module.exports = { selectCases };
