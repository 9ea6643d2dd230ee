'use strict';

const shell = window.__SHELL__;
const invoke = (cmd, args) => shell.core.invoke(cmd, args);

let need = 8 * 2 ** 30;
let launcherVersion = '';

function $(id) {
  return document.getElementById(id);
}

function gb(b) {
  if (b >= 2 ** 30) return (b / 2 ** 30).toFixed(2) + ' GB';
  return (b / 2 ** 20).toFixed(1) + ' MB';
}

// A piece of text that never breaks across lines: a number with its unit.
function unbroken(text) {
  const span = document.createElement('span');
  span.className = 'nowrap';
  span.textContent = text;
  return span;
}

// The pieces, each kept on one line, with " · " between them where the line may break.
function spaced(pieces) {
  return pieces.flatMap((piece, i) => (i === 0 ? [unbroken(piece)] : [' · ', unbroken(piece)]));
}

// text: a string, or a list of strings and elements.
function message(text, err = false) {
  const m = $('msg');
  m.replaceChildren(...[text].flat());
  m.classList.toggle('err', err === true);
}

function setBusy(busy) {
  $('play').disabled = busy;
  $('repair').disabled = busy;
}

function mutedItem(text) {
  const li = document.createElement('li');
  li.className = 'muted';
  li.textContent = text;
  return li;
}

async function sync(full) {
  setBusy(true);
  $('fill').style.width = '0%';
  $('detail').textContent = '';
  message(full ? 'Checking every file…' : 'Checking files…');
  try {
    const c = await invoke('check', { full });
    $('ver').textContent = `Client ${c.version} · Launcher ${launcherVersion}`;
    if (c.files_needed > 0) {
      const size = unbroken(gb(c.bytes_needed));
      message(c.installed_version === ''
        ? ['Downloading the game (', size, ')…']
        : [`Updating ${c.files_needed} file(s) (`, size, ')…']);
      await invoke('update');
    }
    $('fill').style.width = '100%';
    message('Ready to play.');
    $('detail').textContent = '';
    setBusy(false);
  } catch (e) {
    message(String(e), true);
    $('repair').disabled = false;
    $('detail').textContent = 'Check your internet connection and press Repair files to try again.';
  }
}

function onProgress(p) {
  const pct = p.total !== 0 ? (100 * p.done) / p.total : 100;
  $('fill').style.width = pct.toFixed(1) + '%';
  const left = p.speed !== 0 ? Math.max(0, (p.total - p.done) / p.speed) : 0;
  const pieces = [`${gb(p.done)} / ${gb(p.total)}`, `${p.files_done}/${p.files_total} files`];
  if (p.speed !== 0) pieces.push(`${gb(p.speed)}/s`, `${Math.ceil(left / 60)} min left`);
  $('detail').replaceChildren(...spaced(pieces));
}

async function status() {
  try {
    const s = await invoke('site', { path: '/api/status' });
    const servers = s == null ? undefined : s.servers;
    const srv = servers && servers.length ? servers[0] : undefined;
    $('dot').className = srv && srv.up === true ? 'dot up' : 'dot down';
    if (!srv) $('server').textContent = 'Server status unknown';
    else if (srv.up === true) $('server').textContent = `${srv.name} · online ${srv.online ?? '—'}`;
    else $('server').textContent = `${srv.name} · offline`;
  } catch (e) {
    $('dot').className = 'dot';
    $('server').textContent = 'Server status unknown';
  }
}

async function news() {
  const list = $('news');
  try {
    const n = await invoke('site', { path: '/api/launcher/news' });
    const items = n != null && n.items != null ? n.items.slice(0, 15) : [];
    list.replaceChildren();
    for (const item of items) {
      const li = document.createElement('li');
      const date = document.createElement('div');
      date.className = 'date';
      date.textContent = item.date;
      const text = document.createElement('div');
      text.className = 'text';
      text.textContent = item.text;
      li.append(date, text);
      list.append(li);
    }
    if (list.children.length === 0) list.replaceChildren(mutedItem('No news yet.'));
  } catch (e) {
    list.replaceChildren(mutedItem('News are unavailable right now.'));
  }
}

async function showSpace() {
  try {
    const sp = await invoke('free_space', { path: $('dir').value });
    $('drive').textContent = `Drive ${sp.drive}`;
    $('freeinfo').replaceChildren(unbroken(gb(sp.free)), ' free of ', unbroken(gb(sp.total)));
    const used = (sp.total - sp.free) / sp.total;
    const game = Math.min(need / sp.total, 1 - used);
    $('used').style.width = (100 * used).toFixed(1) + '%';
    $('game').style.width = (100 * game).toFixed(1) + '%';
    $('freeinfo').style.color = sp.free < need ? '#ff8f8f' : '';
  } catch (e) {
    $('drive').textContent = 'That drive does not exist';
    $('freeinfo').textContent = '';
  }
}

async function start() {
  const info = await invoke('setup_info');
  need = info.need_bytes;
  launcherVersion = info.version;
  if (info.uninstall) {
    document.body.classList.add('setup-mode');
    const u = await invoke('uninstall_info');
    $('main').hidden = true;
    $('remove').hidden = false;
    $('rmdir').textContent = u.dir;
    $('rmsize').replaceChildren(unbroken(gb(u.bytes)), ' will be freed.');
    return;
  }
  if (info.game_dir == null || info.game_dir === '') {
    document.body.classList.add('setup-mode');
    $('main').hidden = true;
    $('setup').hidden = false;
    $('dir').value = info.default_dir;
    showSpace();
    return;
  }
  sync(false);
}

shell.event.listen('progress', (event) => onProgress(event.payload));

for (const link of document.querySelectorAll('[data-href]')) {
  link.addEventListener('click', (e) => {
    e.preventDefault();
    Promise.resolve(shell.opener.openUrl(link.dataset.href)).catch(() => {});
  });
}

$('play').addEventListener('click', async () => {
  setBusy(true);
  message('Starting the game…');
  try {
    await invoke('play');
  } catch (e) {
    message(String(e), true);
    setBusy(false);
  }
});

$('repair').addEventListener('click', () => sync(true));

$('dir').addEventListener('change', () => showSpace());

$('agree').addEventListener('change', () => {
  $('install').disabled = !$('agree').checked;
});

$('browse').addEventListener('click', async () => {
  let picked;
  try {
    picked = await shell.dialog.open({ directory: true, title: 'Choose a folder for Velkor' });
  } catch (e) {
    return;
  }
  if (picked == null) return;
  let path = String(picked);
  if (!path.toLowerCase().endsWith('velkor')) path = path.replace(/[\\/]$/, '') + '\\Velkor';
  $('dir').value = path;
  showSpace();
});

$('install').addEventListener('click', async () => {
  const button = $('install');
  $('setuperr').textContent = '';
  button.disabled = true;
  button.textContent = 'Installing…';
  try {
    await invoke('install', { path: $('dir').value, desktop: $('desk').checked });
    document.body.classList.remove('setup-mode');
    $('setup').hidden = true;
    $('main').hidden = false;
    sync(false);
  } catch (e) {
    $('setuperr').textContent = String(e);
    button.disabled = !$('agree').checked;
    button.textContent = 'Install';
  }
});

$('rmcancel').addEventListener('click', () => window.close());

$('rmgo').addEventListener('click', async () => {
  const button = $('rmgo');
  button.disabled = true;
  button.textContent = 'Removing…';
  try {
    await invoke('uninstall');
  } catch (e) {
    $('rmerr').textContent = String(e);
    button.disabled = false;
    button.textContent = 'Uninstall';
  }
});

status();
news();
setInterval(status, 30000);
start().catch(() => {});
