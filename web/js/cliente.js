// Client panel: account, plan, subscription and live sessions of the
// logged-in client. Every text from the server goes in with textContent.
(function () {
  'use strict';

  var REFRESH_MS = 30000;
  var STATUS = { ativo: 'Ativo', expirado: 'Expirado', expira2d: 'Expira em breve', inativo: 'Inativo' };

  var state = { tab: 'inicio', sessoes: [], escolhida: null, verSenha: false, dash: null };

  function $(id) { return document.getElementById(id); }
  function setText(id, v) { var e = $(id); if (e) e.textContent = v === undefined || v === null ? '' : String(v); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }

  // ------------------------------------------------------------ API
  // Polls and the logout may all want /login: only the first navigates.
  var leaving = false;
  function toLogin() {
    if (leaving) return;
    leaving = true;
    window.location.href = '/login';
  }

  function api(method, url, body) {
    var opt = { method: method, credentials: 'same-origin', headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) opt.body = JSON.stringify(body);
    return fetch(url, opt).then(function (r) {
      return r.text().then(function (t) {
        var j;
        try { j = t ? JSON.parse(t) : {}; } catch (e) { j = {}; }
        if (!j || typeof j !== 'object') j = {};
        if (r.status === 401 && !(opt.keep401)) {
          toLogin();
          throw new Error('não autenticado');
        }
        if (r.status >= 400) throw Object.assign(new Error(typeof j.erro === 'string' && j.erro ? j.erro : 'HTTP ' + r.status), { status: r.status });
        return j;
      });
    });
  }
  // The password change keeps a wrong current password (401) on the page.
  function apiSenha(body) {
    return fetch('/api/cliente/senha', { method: 'PUT', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body) }).then(function (r) {
      return r.text().then(function (t) {
        var j;
        try { j = t ? JSON.parse(t) : {}; } catch (e) { j = {}; }
        if (!j || typeof j !== 'object') j = {};
        var erro = typeof j.erro === 'string' && j.erro ? j.erro : 'HTTP ' + r.status;
        if (r.status === 401 && erro !== 'senha atual incorreta') {
          toLogin();
          throw new Error('não autenticado');
        }
        if (r.status >= 400) throw new Error(erro);
        return j;
      });
    });
  }

  // ------------------------------------------------------------ formatting
  function fmtBytes(b) {
    b = Number(b) || 0;
    if (b >= 1073741824) return (b / 1073741824).toFixed(1) + ' GB';
    if (b >= 1048576) return Math.round(b / 1048576) + ' MB';
    if (b >= 1024) return Math.round(b / 1024) + ' KB';
    return b + ' B';
  }
  function fmtDur(s) {
    s = Math.max(0, Math.floor(Number(s) || 0));
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
    return h > 0 ? h + 'h ' + m + 'm' : m + 'm';
  }
  function statusLabel(w) { if (!w) return 'Ativo'; return STATUS[w] || w; }
  function norm(s) {
    var p = String(s.protocolo || '');
    var low = p.toLowerCase();
    return {
      id: s.id, tipo: s.protocolo || 'SSH Tunnel', ip: s.ip || s.remote_addr || '—',
      kind: low.indexOf('v2') >= 0 ? 'v2' : low.indexOf('udp') >= 0 ? 'udp' : 'ssh',
      seg: s.duracao_seg, down: s.dl_bytes, up: s.ul_bytes, inicio: s.iniciada_em, udp: s.conexoes_udp, plano: s.plano
    };
  }

  // ------------------------------------------------------------ toasts
  function toast(kind, text) {
    var t = el('div', 'toast ' + kind, text);
    $('toasts').appendChild(t);
    setTimeout(function () { t.classList.add('fade'); }, 2800);
    setTimeout(function () { t.remove(); }, 3200);
  }

  // ------------------------------------------------------------ navigation
  function go(tab) {
    state.tab = tab;
    document.querySelectorAll('.screen').forEach(function (s) { s.classList.toggle('active', s.id === 'screen-' + tab); });
    document.querySelectorAll('.tab').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-tab') === tab); });
    if (tab === 'sessoes') loadSessoes(false);
    window.scrollTo(0, 0);
  }
  function openSheet(name) { var s = $('sheet-' + name); if (s) s.classList.add('open'); }
  function closeSheet(name) { var s = $('sheet-' + name); if (s) s.classList.remove('open'); }

  // ------------------------------------------------------------ dashboard
  function renderDash(d) {
    state.dash = d;
    var perfil = d.perfil || {}, plano = d.plano || {}, as = d.assinatura || {}, con = d.conexoes || {};
    var dias = Number(as.dias_restantes) || 0;
    var maxDias = Number(plano.maximo_dias) || 0;
    var inicial = String(perfil.nome || perfil.usuario || '?').trim().charAt(0).toUpperCase() || '?';
    var warn = dias <= 7;

    setText('heroInicial', inicial);
    setText('heroLogin', perfil.usuario);
    setText('heroPlano', 'Plano ' + (plano.nome || ''));
    var chip = $('heroStatus');
    chip.textContent = statusLabel(as.status);
    chip.classList.toggle('warn', (as.status || 'ativo') !== 'ativo');
    setText('figDias', dias);
    $('figDias').classList.toggle('warn', warn);
    setText('figLimite', as.limite_conexoes);
    setText('heroExpira', as.expira_em || '—');
    var pct = maxDias > 0 ? Math.min(100, Math.round(dias / maxDias * 100)) : 0;
    var bar = $('heroBar');
    bar.style.width = pct + '%';
    bar.classList.toggle('warn', warn);

    setText('spNome', plano.nome);
    setText('spDown', (plano.download_mbps || 0) + ' Mbps');
    setText('spUp', (plano.upload_mbps || 0) + ' Mbps');
    setText('spCon', (as.limite_conexoes || 0) + ' disp.');
    setText('spDias', maxDias + ' dias');
    var protos = $('spProtos');
    clear(protos);
    (Array.isArray(plano.protocolos) ? plano.protocolos : []).forEach(function (p) {
      var low = String(p).toLowerCase();
      protos.appendChild(el('span', 'chip ' + (low.indexOf('v2') >= 0 ? 'v2' : low.indexOf('udp') >= 0 ? 'udp' : 'ssh'), p));
    });

    setText('plNome', plano.nome);
    setText('plDesc', plano.descricao || 'Plano ' + (plano.nome || ''));
    setText('plDown', (plano.download_mbps || 0) + ' Mbps');
    setText('plUp', (plano.upload_mbps || 0) + ' Mbps');
    setText('plCon', as.limite_conexoes);
    setText('asStatus', statusLabel(as.status));
    setText('asInicio', as.inicia_em || '—');
    setText('asExpira', as.expira_em || '—');
    setText('asDias', dias);
    setText('prSSH', plano.protocolo_ssh ? 'Habilitado' : 'Desabilitado');
    setText('prV2', plano.protocolo_v2ray ? 'Habilitado' : 'Desabilitado');
    setText('prUDP', plano.protocolo_udp ? 'Habilitado' : 'Desabilitado');
    setText('lmCon', as.limite_conexoes);
    setText('lmDias', maxDias + ' dias');

    setText('pfInicial', inicial);
    setText('pfNome', perfil.nome);
    setText('pfLogin', perfil.usuario);
    setText('pfDesde', 'Cliente desde ' + (perfil.criado_em || ''));
    setText('pfDias', dias);
    setText('pfMax', as.limite_conexoes);

    setText('rnPlano', plano.nome);
    setText('rnDias', dias);
    setText('rnExpira', as.expira_em || '—');
    setText('crLogin', perfil.usuario);

    setSessoes((Array.isArray(d.sessoes) ? d.sessoes : []).map(norm));
    if (con.ativas !== undefined) setText('figOnline', con.ativas);
  }

  function loadDash() {
    return api('GET', '/api/cliente/dashboard').then(renderDash).catch(function (e) {
      if (e.message !== 'não autenticado') toast('error', 'Falha ao carregar painel: ' + e.message);
    }).then(function () { $('loading').classList.add('hidden'); });
  }

  // ------------------------------------------------------------ sessions
  function setCounts(n) {
    setText('figOnline', n);
    setText('pfSess', n);
    setText('sessCount', n === 0 ? 'Nenhuma conexão ativa' : n === 1 ? '1 conexão ativa' : n + ' conexões ativas');
  }
  function setSessoes(list) {
    state.sessoes = list;
    setCounts(list.length);
    var box = $('sessList');
    clear(box);
    if (!list.length) {
      var empty = el('div', 'sess-empty');
      empty.appendChild(el('strong', null, 'Sem sessões ativas'));
      empty.appendChild(el('span', null, 'Nenhuma conexão VPN em andamento no momento.'));
      box.appendChild(empty);
      return;
    }
    list.forEach(function (s) {
      var b = el('button', 'sess');
      b.type = 'button';
      b.setAttribute('data-id', s.id);
      b.appendChild(el('span', 'sess-icon', s.kind === 'v2' ? '◆' : s.kind === 'udp' ? '◎' : '⌁'));
      var main = el('span', 'sess-main');
      main.appendChild(el('strong', null, s.tipo));
      main.appendChild(el('small', null, s.ip + ' · ' + fmtDur(s.seg)));
      main.appendChild(el('small', null, '↓ ' + fmtBytes(s.down) + '  ↑ ' + fmtBytes(s.up)));
      b.appendChild(main);
      b.appendChild(el('span', 'chip ' + s.kind, s.kind === 'v2' ? 'V2Ray' : s.kind === 'udp' ? 'UDP' : 'SSH'));
      b.addEventListener('click', function () { escolher(s); });
      box.appendChild(b);
    });
  }
  function loadSessoes(quiet) {
    return api('GET', '/api/cliente/sessoes').then(function (j) {
      var list = (Array.isArray(j.sessoes) ? j.sessoes : []).map(norm);
      if (quiet) { state.sessoes = list; setCounts(list.length); } else setSessoes(list);
    }).catch(function (e) {
      if (quiet || e.message === 'não autenticado') return;
      setSessoes([]);
      toast('error', 'Falha ao carregar sessões: ' + e.message);
    });
  }
  function escolher(s) {
    state.escolhida = s;
    setText('esProto', s.tipo);
    setText('esIP', s.ip);
    setText('esDur', fmtDur(s.seg));
    setText('esTraf', '↓ ' + fmtBytes(s.down) + '  ↑ ' + fmtBytes(s.up));
    openSheet('encerrar');
  }
  function encerrarUma() {
    var s = state.escolhida;
    if (!s) return;
    closeSheet('encerrar');
    api('DELETE', '/api/cliente/sessoes/' + encodeURIComponent(s.id)).then(function () {
      setSessoes(state.sessoes.filter(function (x) { return x.id !== s.id; }));
      toast('success', 'Sessão encerrada com sucesso');
    }).catch(function (e) { toast('error', 'Falha ao encerrar sessão: ' + e.message); });
  }
  function encerrarTodas() {
    closeSheet('encerrar-todas');
    api('DELETE', '/api/cliente/sessoes').then(function () {
      setSessoes([]);
      toast('success', 'Todas as sessões foram encerradas');
    }).catch(function (e) { toast('error', 'Falha ao encerrar sessões: ' + e.message); });
  }

  // ------------------------------------------------------------ password
  function salvarSenha() {
    var atual = $('snAtual').value, nova = $('snNova').value, conf = $('snConf').value;
    var erro = $('snErro');
    erro.textContent = '';
    if (!atual) { erro.textContent = 'Informe a senha atual'; return; }
    if (nova.length < 8) { erro.textContent = 'Senha precisa de no mínimo 8 caracteres'; return; }
    if (nova !== conf) { erro.textContent = 'As senhas não coincidem'; return; }
    apiSenha({ senha_atual: atual, senha_nova: nova }).then(function () {
      closeSheet('senha');
      $('snAtual').value = ''; $('snNova').value = ''; $('snConf').value = '';
      toast('success', 'Senha alterada com sucesso');
    }).catch(function (e) {
      if (e.message === 'não autenticado') return;
      erro.textContent = e.message;
      toast('error', e.message);
    });
  }

  // ------------------------------------------------------------ wiring
  function wire() {
    document.querySelectorAll('.tab').forEach(function (b) {
      b.addEventListener('click', function () { go(b.getAttribute('data-tab')); });
    });
    document.querySelectorAll('[data-go]').forEach(function (b) {
      b.addEventListener('click', function () { go(b.getAttribute('data-go')); });
    });
    document.querySelectorAll('[data-sheet]').forEach(function (b) {
      b.addEventListener('click', function () { openSheet(b.getAttribute('data-sheet')); });
    });
    document.querySelectorAll('.sheet-bg').forEach(function (bg) {
      bg.addEventListener('click', function (ev) { if (ev.target === bg) bg.classList.remove('open'); });
      bg.querySelectorAll('[data-close]').forEach(function (c) {
        c.addEventListener('click', function () { bg.classList.remove('open'); });
      });
    });
    $('btnNotif').addEventListener('click', function () { openSheet('notificacoes'); });
    $('btnSuporteTop').addEventListener('click', function () { openSheet('suporte'); });
    $('btnRefresh').addEventListener('click', function () { loadSessoes(false); });
    $('btnEncerrarTodas').addEventListener('click', function () { openSheet('encerrar-todas'); });
    $('menuEncerrarTodas').addEventListener('click', function () { openSheet('encerrar-todas'); });
    $('esConfirmar').addEventListener('click', encerrarUma);
    $('etConfirmar').addEventListener('click', encerrarTodas);
    $('snSalvar').addEventListener('click', salvarSenha);
    // Renewal is handled by the support team: the button leads to its contacts.
    $('rnSolicitar').addEventListener('click', function () { closeSheet('renovar'); openSheet('suporte'); });
    $('crVer').addEventListener('click', function () {
      state.verSenha = !state.verSenha;
      setText('crSenha', state.verSenha ? '(use seu app VPN)' : '••••••••');
    });
    $('sairConfirmar').addEventListener('click', function () {
      closeSheet('sair');
      fetch('/logout', { method: 'POST', credentials: 'same-origin' }).catch(function () { return null; }).then(function () {
        toast('success', 'Sessão encerrada com sucesso');
        setTimeout(toLogin, 1000);
      });
    });
    setInterval(function () {
      if (document.visibilityState !== 'visible') return;
      loadSessoes(state.tab !== 'sessoes');
    }, REFRESH_MS);
  }

  function init() { wire(); loadDash(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
