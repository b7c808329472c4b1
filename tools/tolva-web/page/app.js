'use strict';
// The queue page: the media browser, the add form, the paged queue kept live by the server's
// event feed, and a finished job's page.
const token = document.querySelector('meta[name=tolva-token]').content;
const pageSize = 50;
const $ = (id) => document.getElementById(id);
let state = null;
let folder = null;
let outputFolder = null;
let offset = 0;
let version = -1;
const selected = new Set();

function withToken(url) {
  return url + (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
}

async function call(method, url, body) {
  const init = { method, headers: { 'X-Tolva-Token': token } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(withToken(url), init);
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) {
    throw new Error(answer.error || response.statusText);
  }
  return answer;
}

function report(text, failed) {
  $('status').textContent = text;
  $('status').className = failed ? 'error' : '';
}

async function act(promise) {
  try {
    await promise;
    report('');
  } catch (error) {
    report(error.message, true);
  }
}

function clock(seconds) {
  if (!(seconds >= 0)) return '--:--';
  const s = Math.round(seconds);
  const two = (n) => String(n).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`
                   : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

// The media browser.
async function browse(path) {
  const answer = await call('GET', '/api/browse?path=' + encodeURIComponent(path));
  folder = path;
  if (outputFolder === null) setOutputFolder(path);
  const root = state.media.find((r) => path === r || path.startsWith(r + '/')) || path;
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  for (const r of state.media) {
    crumbs.append(element('a', { textContent: r, onclick: () => act(browse(r)) }));
  }
  if (path !== root) crumbs.append(element('span', { textContent: ' / ' + path.slice(root.length + 1) }));
  const list = $('browser');
  list.replaceChildren();
  if (path !== root) {
    const up = path.slice(0, path.lastIndexOf('/'));
    list.append(element('li', { className: 'folder', textContent: '..', onclick: () => act(browse(up)) }));
  }
  for (const entry of answer.entries) {
    if (entry.folder) {
      list.append(element('li', { className: 'folder', textContent: entry.name + '/',
                                  onclick: () => act(browse(entry.path)) }));
      continue;
    }
    const box = element('input', { type: 'checkbox', checked: selected.has(entry.path) });
    box.dataset.path = entry.path;
    box.onchange = () => (box.checked ? selected.add(entry.path) : selected.delete(entry.path));
    const size = (entry.bytes / 1e6).toFixed(1) + ' MB';
    list.append(element('li', {}, [element('label', {}, [box, ' ' + entry.name + ' (' + size + ')'])]));
  }
}

function setOutputFolder(path) {
  outputFolder = path;
  $('output-folder').textContent = path;
}

function showPresets() {
  const select = $('preset');
  const chosen = select.value;
  select.replaceChildren(element('option', { value: '', textContent: '(own options)' }));
  for (const preset of state.presets) {
    select.append(element('option', { value: preset.name,
                                      textContent: preset.name + (preset.builtin ? '' : ' (saved)') }));
  }
  select.value = chosen;
}

function applyPreset() {
  const preset = state.presets.find((p) => p.name === $('preset').value);
  if (!preset) return;
  $('extension').value = preset.extension;
  $('options').value = preset.options.join(' ');
}

function words() {
  return $('options').value.split(/\s+/).filter((w) => w.length > 0);
}

async function addJobs() {
  if (selected.size === 0) throw new Error('select one or more inputs first');
  const answer = await call('POST', '/api/jobs', {
    inputs: [...selected], outputFolder, extension: $('extension').value, options: words(),
    throttle: Number($('add-throttle').value) || 0,
  });
  selected.clear();
  for (const box of document.querySelectorAll('#browser input[type=checkbox]')) box.checked = false;
  report(`added ${answer.ids.length} job(s)`);
  await loadJobs();
}

async function savePreset() {
  const name = $('preset-name').value.trim();
  state = await call('POST', '/api/presets', { name, extension: $('extension').value, options: words() });
  showPresets();
  $('preset').value = name;
}

async function deletePreset() {
  state = await call('DELETE', '/api/presets/' + encodeURIComponent($('preset').value));
  showPresets();
}

// The queue.
function buttonsFor(job) {
  const actions = [];
  if (job.state === 'running') actions.push('pause', 'stop');
  if (job.state === 'paused') actions.push('resume', 'stop');
  if (job.state === 'queued') actions.push('stop');
  if (['done', 'failed', 'stopped'].includes(job.state)) actions.push('retry');
  actions.push('remove');
  return actions.map((action) => element('button', {
    type: 'button', className: action, textContent: action,
    onclick: () => act(action === 'remove' ? call('DELETE', `/api/jobs/${job.id}`)
                                            : call('POST', `/api/jobs/${job.id}/${action}`)),
  }));
}

function fillRow(row, job) {
  row.dataset.state = job.state;
  const percent = (job.progress * 100).toFixed(1);
  const bar = row.querySelector('.bar');
  bar.dataset.progress = percent;
  bar.firstChild.style.width = percent + '%';
  bar.lastChild.textContent = percent + ' %';
  row.querySelector('.state').textContent = job.state;
  const speed = row.querySelector('.speed');
  speed.dataset.speed = job.speed;
  speed.textContent = job.speed >= 0 ? job.speed.toFixed(2) + '×' : '';
  row.querySelector('.eta').textContent = job.state === 'running' ? clock(job.eta) : '';
  const slider = row.querySelector('.throttle');
  if (document.activeElement !== slider) slider.value = job.throttle;
  row.querySelector('.throttle-ms').textContent = job.throttle + ' ms';
  const error = row.querySelector('.error');
  error.textContent = job.error;
  if (row.dataset.shownState !== job.state) {
    row.dataset.shownState = job.state;
    row.querySelector('.actions').replaceChildren(...buttonsFor(job));
  }
}

function makeRow(job) {
  const slider = element('input', { type: 'range', min: 0, max: 200, step: 5, className: 'throttle' });
  slider.onchange = () => act(call('POST', `/api/jobs/${job.id}/throttle`, { ms: Number(slider.value) }));
  const link = element('a', { href: `#job/${job.id}`, textContent: `${job.id} ${job.name}` });
  const row = element('tr', { id: `job-${job.id}` }, [
    element('td', {}, [link]),
    element('td', { className: 'state' }),
    element('td', {}, [element('div', { className: 'bar' }, [element('div'), element('span')])]),
    element('td', { className: 'speed' }),
    element('td', { className: 'eta' }),
    element('td', {}, [slider, ' ', element('span', { className: 'throttle-ms' })]),
    element('td', { className: 'actions' }),
  ]);
  const errorRow = element('td', { className: 'error', colSpan: 7 });
  row.append(errorRow);
  fillRow(row, job);
  return row;
}

async function loadJobs() {
  const page = await call('GET', `/api/jobs?offset=${offset}&limit=${pageSize}`);
  if (page.jobs.length === 0 && offset > 0 && page.total > 0) {
    offset = Math.max(0, Math.floor((page.total - 1) / pageSize) * pageSize);
    return loadJobs();
  }
  version = page.version;
  const body = $('jobs');
  const kept = new Map([...body.children].map((row) => [row.id, row]));
  const rows = page.jobs.map((job) => {
    const row = kept.get(`job-${job.id}`);
    if (row) {
      fillRow(row, job);
      return row;
    }
    return makeRow(job);
  });
  body.replaceChildren(...rows);
  $('total').textContent = `(${page.total})`;
  const last = Math.min(page.total, offset + pageSize);
  $('page-info').textContent = page.total ? `${offset + 1}–${last} of ${page.total}` : 'empty';
  $('prev').disabled = offset === 0;
  $('next').disabled = last >= page.total;
  $('parallel').value = page.parallel;
}

function listen() {
  const feed = new EventSource(withToken('/api/events'));
  feed.onmessage = (event) => {
    const live = JSON.parse(event.data);
    for (const job of live.live) {
      const row = $(`job-${job.id}`);
      if (row) fillRow(row, job);
    }
    if (live.version !== version) act(loadJobs());
  };
}

// A job's own page.
function streamList(title, probed, id, which, at) {
  const list = element('ul');
  for (const s of (probed && probed.streams) || []) {
    const detail = s.type === 'video' ? `${s.width}×${s.height} ${s.pix_fmt || ''}`
                 : s.type === 'audio' ? `${s.sample_rate} Hz, ${s.channels} ch` : '';
    list.append(element('li', { textContent: `#${s.index} ${s.type} ${s.codec} ${detail}` }));
  }
  const size = probed ? `${(probed.bytes / 1e6).toFixed(2)} MB, ${clock(probed.duration)}` : '';
  return element('div', {}, [
    element('h3', { textContent: title }),
    element('p', { textContent: size }),
    element('img', { src: withToken(`/api/jobs/${id}/thumb/${which}`), alt: `${which} at ${at} s` }),
    list,
  ]);
}

function plot(kbps) {
  const ns = 'http://www.w3.org/2000/svg';
  const width = 640;
  const height = 160;
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('width', width);
  svg.setAttribute('height', height);
  svg.setAttribute('id', 'bitrate-plot');
  if (!kbps || kbps.length === 0) return svg;
  const top = Math.max(...kbps) || 1;
  const step = width / Math.max(1, kbps.length - 1);
  const points = kbps.map((v, i) => `${(i * step).toFixed(1)},${(height - 20 - (v / top) * (height - 30)).toFixed(1)}`);
  const line = document.createElementNS(ns, 'polyline');
  line.setAttribute('points', points.join(' '));
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', '#1565c0');
  line.setAttribute('stroke-width', '2');
  const label = document.createElementNS(ns, 'text');
  label.setAttribute('x', 4);
  label.setAttribute('y', 14);
  label.textContent = `peak ${top.toFixed(0)} kbit/s, ${kbps.length} s`;
  svg.append(line, label);
  return svg;
}

async function showJob(id) {
  const job = await call('GET', `/api/jobs/${id}`);
  $('job-title').textContent = `${job.id} ${job.name}: ${job.state}`;
  $('job-error').textContent = job.error;
  const files = $('job-files');
  files.replaceChildren();
  const summary = job.summary;
  if (summary) {
    files.append(element('p', { textContent:
      `${job.output}: ${(summary.bytes / 1e6).toFixed(2)} MB in ${summary.seconds.toFixed(1)} s` }));
    files.append(element('div', { className: 'files' }, [
      streamList('Input', summary.input, job.id, 'input', summary.thumbAt),
      streamList('Output', summary.output, job.id, 'output', summary.thumbAt),
    ]));
  }
  $('job-plot').replaceChildren(plot(summary && summary.kbps));
  $('job-log').textContent = job.log;
}

function route() {
  const match = location.hash.match(/^#job\/(\d+)$/);
  $('queue-view').hidden = !!match;
  $('job-view').hidden = !match;
  if (match) act(showJob(match[1]));
  else act(loadJobs());
}

async function start() {
  state = await call('GET', '/api/state');
  for (const ext of state.extensions) $('extension').append(element('option', { value: ext, textContent: ext }));
  showPresets();
  $('segments').checked = state.segments;
  $('parallel').value = state.parallel;
  $('preset').onchange = applyPreset;
  $('use-folder').onclick = () => setOutputFolder(folder);
  $('add-jobs').onclick = () => act(addJobs());
  $('save-preset').onclick = () => act(savePreset());
  $('delete-preset').onclick = () => act(deletePreset());
  $('parallel').onchange = () => act(call('PUT', '/api/settings', { parallel: Number($('parallel').value) }));
  $('segments').onchange = () => act(call('PUT', '/api/settings', { segments: $('segments').checked }));
  $('prev').onclick = () => { offset = Math.max(0, offset - pageSize); act(loadJobs()); };
  $('next').onclick = () => { offset += pageSize; act(loadJobs()); };
  window.onhashchange = route;
  $('preset').value = state.presets[0].name;
  applyPreset();
  await browse(state.media[0]);
  route();
  listen();
}

act(start());
