// The landing pages' store: plans and packages from the public store, the
// account and e-mail sheets, the PIX sheet and the order polling. Each page
// is an entry file that draws its own plan and package views over it:
//   var S = LandingStore({ loginPrefixo: '✓ ', rolagem: 40 });
//   S.montar({ renderPlanos: fn, renderPacotes: fn, extras: fn, antesDeCarregar: fn });
// Every text from the server goes into the page with textContent.
window.LandingStore = function (opcoes) {
  'use strict';

  var cfg = opcoes || {};
  var prefixoLogin = cfg.loginPrefixo !== undefined ? cfg.loginPrefixo : '✓ ';
  var rolagem = cfg.rolagem !== undefined ? cfg.rolagem : 40;
  // The entry file's views: renderPlanos(estado) and renderPacotes(estado).
  var vistas = { renderPlanos: function () {}, renderPacotes: function () {} };
  function renderPlanos(estado) { vistas.renderPlanos(estado); }
  function renderPacotes(estado) { vistas.renderPacotes(estado); }

  var POLL_MS = 5000;
  var POLL_LIMIT = 60;
  var DOMAINS = ['gmail.com', 'hotmail.com', 'outlook.com', 'yahoo.com.br'];
  var donoId = (window.__LOJA && window.__LOJA.donoId) ? String(window.__LOJA.donoId) : '';

  var planos = [];
  var pacotes = [];
  var compra = null; // {pedido, tipo, itemId, timer, polls, expira, item}

  // ------------------------------------------------------------ helpers
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function clear(e) { while (e && e.firstChild) e.removeChild(e.firstChild); }
  function num(v) { var n = typeof v === 'number' ? v : parseFloat(v); return isFinite(n) ? n : NaN; }
  function cents(v) { var n = num(v); return isNaN(n) ? NaN : Math.round(n * 100); }
  function precoCurto(v) {
    var c = cents(v);
    if (isNaN(c)) return 'R$--';
    var reais = Math.floor(c / 100), resto = c % 100;
    return 'R$' + reais + (resto ? ',' + (resto < 10 ? '0' : '') + resto : '');
  }
  function precoLongo(v) {
    var c = cents(v);
    if (isNaN(c)) return 'R$ --';
    var reais = Math.floor(c / 100), resto = c % 100;
    return 'R$ ' + reais + ',' + (resto < 10 ? '0' : '') + resto;
  }
  function pkPreco(k) { return k.preco_brl !== undefined ? k.preco_brl : k.preco; }
  function milhar(n) { return Number(n || 0).toLocaleString('pt-BR'); }
  function emailOk(s) { return /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(s); }
  function errText(j, status) {
    if (j && typeof j.erro === 'string' && j.erro) return j.erro;
    if (j && typeof j.message === 'string' && j.message) return j.message;
    return 'Erro ' + status;
  }
  function getJSON(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }
  function postJSON(url, body) {
    return fetch(url, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body) }).then(function (r) {
      return r.text().then(function (t) {
        var j = {};
        try { j = t ? JSON.parse(t) : {}; } catch (e) { j = {}; }
        return { ok: r.ok, status: r.status, json: j || {} };
      });
    });
  }

  // ------------------------------------------------------------ styles
  function addStyles() {
    var css = [
      '.lp-sheet-bg{position:fixed;inset:0;background:rgba(4,4,10,.72);backdrop-filter:blur(6px);display:flex;align-items:flex-end;justify-content:center;z-index:200}',
      '@media(min-width:700px){.lp-sheet-bg{align-items:center}}',
      '.lp-sheet{background:#12121E;border:1px solid rgba(196,164,232,.18);border-radius:20px 20px 0 0;width:100%;max-width:460px;max-height:92vh;overflow:auto;padding:24px 22px 28px;color:#F0EEF8;position:relative;animation:lpUp .25s ease}',
      '@media(min-width:700px){.lp-sheet{border-radius:20px}}',
      '@keyframes lpUp{from{transform:translateY(30px);opacity:0}to{transform:none;opacity:1}}',
      '.lp-sheet h3{font-family:"Playfair Display",Georgia,serif;font-size:22px;margin-bottom:4px}',
      '.lp-sub{color:#9B97B0;font-size:14px;margin-bottom:14px}',
      '.lp-x{position:absolute;top:12px;right:14px;background:none;border:0;color:#9B97B0;font-size:22px;cursor:pointer}',
      '.lp-badge{display:inline-block;padding:3px 10px;border-radius:999px;background:rgba(196,164,232,.15);color:#C4A4E8;font-size:12px;font-weight:600;margin-bottom:12px}',
      '.lp-field{margin-bottom:12px}.lp-field label{display:block;font-size:13px;color:#9B97B0;margin-bottom:4px}',
      '.lp-field input{width:100%;padding:11px 12px;border-radius:10px;border:1px solid rgba(196,164,232,.2);background:#0D0D18;color:#F0EEF8;font-size:15px}',
      '.lp-field input.lp-bad{border-color:#E87878}',
      '.lp-hint{font-size:12px;color:#5E5A72;margin-top:4px;min-height:16px}.lp-hint.ok{color:#6EC99A}.lp-hint.warn{color:#E8A878}',
      '.lp-chips{display:flex;flex-wrap:wrap;gap:6px;margin-top:6px}.lp-chip{padding:4px 10px;border-radius:999px;border:1px solid rgba(155,184,240,.3);background:none;color:#9BB8F0;font-size:12px;cursor:pointer}',
      '.lp-strength{height:5px;border-radius:3px;background:#1E1E2E;margin-top:6px;overflow:hidden}.lp-strength i{display:block;height:100%;width:0;transition:width .2s}',
      '.lp-check{list-style:none;font-size:12px;color:#5E5A72;margin-top:4px}.lp-check li.ok{color:#6EC99A}',
      '.lp-err{color:#E87878;font-size:13px;margin:8px 0;min-height:18px}',
      '.lp-btn{width:100%;padding:13px;border:0;border-radius:12px;background:linear-gradient(90deg,#C4A4E8,#9BB8F0);color:#08080F;font-weight:700;font-size:15px;cursor:pointer;margin-top:6px}',
      '.lp-btn[disabled]{opacity:.6;cursor:wait}.lp-btn.ghost{background:none;border:1px solid rgba(196,164,232,.3);color:#F0EEF8}',
      '.lp-row{display:flex;gap:8px}',
      '.lp-amount{font-size:30px;font-weight:700;margin:6px 0}',
      '.lp-status{display:inline-flex;align-items:center;gap:8px;padding:5px 12px;border-radius:999px;background:rgba(232,168,120,.12);color:#E8A878;font-size:13px;margin:8px 0}',
      '.lp-status i{width:8px;height:8px;border-radius:50%;background:#E8A878;animation:lpPulse 1.2s infinite}',
      '@keyframes lpPulse{50%{opacity:.3}}',
      '.lp-qr{display:flex;justify-content:center;margin:12px 0}.lp-qr img{width:200px;height:200px;background:#fff;border-radius:10px;padding:6px}',
      '.lp-noqr{width:200px;height:200px;display:flex;align-items:center;justify-content:center;border:1px dashed #5E5A72;border-radius:10px;color:#9B97B0;font-size:13px}',
      '.lp-code{display:flex;gap:6px}.lp-code input{flex:1;min-width:0;padding:10px;border-radius:10px;border:1px solid rgba(196,164,232,.2);background:#0D0D18;color:#F0EEF8;font-family:monospace;font-size:12px}',
      '.lp-code button{padding:0 14px;border-radius:10px;border:0;background:#C4A4E8;color:#08080F;font-weight:700;cursor:pointer}',
      '.lp-note{font-size:12px;color:#9B97B0;margin-top:10px}',
      '.lp-spin{width:34px;height:34px;border:3px solid rgba(196,164,232,.2);border-top-color:#C4A4E8;border-radius:50%;animation:lpSpin .8s linear infinite;margin:18px auto}',
      '@keyframes lpSpin{to{transform:rotate(360deg)}}',
      '.lp-center{text-align:center}',
      '.plan-row{display:flex;justify-content:space-between;align-items:center;gap:10px;padding:14px 16px;border:1px solid rgba(196,164,232,.14);border-radius:14px;background:#12121E;margin-bottom:10px;cursor:pointer}',
      '.plan-row.active{border-color:#C4A4E8;background:rgba(196,164,232,.08)}.plan-row small{display:block;color:#9B97B0;font-size:13px}.plan-row .price{font-weight:700}',
      '.pd-tag{display:inline-block;padding:3px 10px;border-radius:999px;background:rgba(168,212,200,.15);color:#A8D4C8;font-size:12px;margin-bottom:8px}',
      '.pd-price{font-size:40px;font-weight:700}.pd-per{color:#9B97B0;margin-bottom:12px}',
      '.pd-chips{display:flex;flex-wrap:wrap;gap:6px;margin:10px 0}.pd-chips span{padding:4px 10px;border-radius:999px;background:#1E1E2E;font-size:13px}',
      '.pd-proto{border:1px solid rgba(155,184,240,.25);border-radius:12px;padding:10px 12px;font-size:13px;color:#9BB8F0;margin:10px 0}',
      '.pd-feat{list-style:none;margin:10px 0}.pd-feat li{padding:3px 0}',
      '.pd-actions{display:flex;gap:10px;margin-top:14px;flex-wrap:wrap}',
      '.pk-card{border:1px solid rgba(196,164,232,.14);border-radius:18px;background:#12121E;padding:20px;position:relative;display:flex;flex-direction:column;gap:6px}',
      '.pk-card.featured{border-color:#C4A4E8}.pk-badge{position:absolute;top:-10px;right:14px;padding:3px 10px;border-radius:999px;background:#C4A4E8;color:#08080F;font-size:11px;font-weight:700}',
      '.pk-price{font-size:26px;font-weight:700}.pk-cred{color:#A8D4C8;font-weight:600}.pk-card ul{list-style:none;font-size:14px;color:#9B97B0;flex:1}',
      '.lp-msg{color:#9B97B0;padding:16px}'
    ].join('\n');
    var s = document.createElement('style');
    s.textContent = css;
    document.head.appendChild(s);
  }

  // ------------------------------------------------------------ sheets
  var abertos = {};
  function sheet(nome, fechaFora, onClose) {
    fecharSheet(nome);
    var bg = el('div', 'lp-sheet-bg');
    bg.setAttribute('data-sheet', nome);
    var box = el('div', 'lp-sheet');
    var x = el('button', 'lp-x', '×');
    x.type = 'button';
    x.setAttribute('aria-label', 'Fechar');
    x.addEventListener('click', function () { fecharSheet(nome); if (onClose) onClose(); });
    box.appendChild(x);
    bg.appendChild(box);
    bg.addEventListener('click', function (ev) {
      if (ev.target === bg && fechaFora) { fecharSheet(nome); if (onClose) onClose(); }
    });
    document.body.appendChild(bg);
    abertos[nome] = bg;
    return box;
  }
  function fecharSheet(nome) {
    if (abertos[nome]) { abertos[nome].remove(); delete abertos[nome]; }
  }

  // ------------------------------------------------------------ account sheet
  function sugestoes(nome) {
    var words = nome.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().split(/\s+/)
      .map(function (w) { return w.replace(/[^a-z0-9]/g, ''); }).filter(Boolean);
    if (!words.length || words[0].length < 2) return [];
    var first = words[0], last = words.length > 1 ? words[words.length - 1] : '';
    var yy = String(new Date().getFullYear()).slice(-2);
    var c = last && last !== first
      ? [first + '_' + last, first + last, first + last + yy, first[0] + last + '01']
      : [first + '01', first + '_oficial', first + yy, first + (10 + Math.floor(Math.random() * 90))];
    var out = [];
    c.forEach(function (s) { if (s.length >= 6 && out.indexOf(s) < 0 && out.length < 4) out.push(s); });
    return out;
  }
  function forca(s) {
    var n = 0;
    if (s.length >= 8) n += 30;
    if (s.length >= 12) n += 15;
    if (/[A-Z]/.test(s)) n += 20;
    if (/[a-z]/.test(s)) n += 10;
    if (/[0-9]/.test(s)) n += 15;
    if (/[^A-Za-z0-9]/.test(s)) n += 10;
    return Math.min(100, n);
  }
  function campo(box, id, label, type) {
    var f = el('div', 'lp-field');
    var l = el('label', null, label);
    l.htmlFor = id;
    var i = el('input');
    i.id = id;
    i.type = type || 'text';
    i.autocomplete = 'off';
    var h = el('div', 'lp-hint');
    f.appendChild(l); f.appendChild(i); f.appendChild(h);
    box.appendChild(f);
    return { f: f, i: i, h: h };
  }
  function chipsEmail(field) {
    var row = el('div', 'lp-chips');
    DOMAINS.forEach(function (d) {
      var c = el('button', 'lp-chip', '@' + d);
      c.type = 'button';
      c.addEventListener('click', function () {
        var v = field.i.value, at = v.indexOf('@');
        field.i.value = (at >= 0 ? v.slice(0, at) : v) + '@' + d;
        field.i.dispatchEvent(new Event('input'));
      });
      row.appendChild(c);
    });
    field.f.insertBefore(row, field.h);
  }

  function comprarPlano(planoId) {
    var p = planos.find(function (x) { return String(x.id) === String(planoId); });
    if (!p) { pixErro('Plano não encontrado. Recarregue a página.'); return; }
    var box = sheet('conta', false);
    box.appendChild(el('h3', null, 'Crie sua conta'));
    box.appendChild(el('p', 'lp-sub', 'Configure seu acesso antes do pagamento'));
    box.appendChild(el('span', 'lp-badge', p.nome));
    var nome = campo(box, 'lpNome', 'Nome completo');
    nome.h.textContent = 'Informe seu nome e sobrenome';
    var sug = el('div', 'lp-chips');
    sug.style.display = 'none';
    nome.f.appendChild(sug);
    var login = campo(box, 'lpUsuario', 'Nome de usuário');
    login.h.textContent = 'Letras, números e _  sem espaços';
    var email = campo(box, 'lpEmail', 'E-mail', 'email');
    email.h.textContent = 'Você receberá a confirmação aqui';
    chipsEmail(email);
    var senha = campo(box, 'lpSenha', 'Senha', 'password');
    var toggle = el('button', 'lp-chip', 'mostrar');
    toggle.type = 'button';
    toggle.addEventListener('click', function () {
      senha.i.type = senha.i.type === 'password' ? 'text' : 'password';
      toggle.textContent = senha.i.type === 'password' ? 'mostrar' : 'ocultar';
    });
    senha.f.insertBefore(toggle, senha.h);
    var bar = el('div', 'lp-strength'), barI = el('i');
    bar.appendChild(barI);
    var check = el('ul', 'lp-check');
    var itens = ['Mínimo 8 caracteres', 'Letra maiúscula', 'Número'].map(function (t) { var li = el('li', null, t); check.appendChild(li); return li; });
    bar.style.display = 'none'; check.style.display = 'none';
    senha.f.insertBefore(bar, senha.h);
    senha.f.insertBefore(check, senha.h);
    var erro = el('div', 'lp-err');
    box.appendChild(erro);
    var btn = el('button', 'lp-btn', 'Continuar para Pagamento →');
    btn.type = 'button';
    box.appendChild(btn);

    nome.i.addEventListener('input', function () {
      var w = nome.i.value.trim().split(/\s+/).filter(Boolean);
      nome.h.className = 'lp-hint' + (w.length >= 2 ? ' ok' : w.length === 1 ? ' warn' : '');
      nome.h.textContent = w.length >= 2 ? '✓ Nome completo' : w.length === 1 ? 'Informe também o sobrenome' : 'Informe seu nome e sobrenome';
      clear(sug);
      var s = sugestoes(nome.i.value);
      sug.style.display = s.length ? '' : 'none';
      s.forEach(function (x) {
        var c = el('button', 'lp-chip', x);
        c.type = 'button';
        c.addEventListener('click', function () { login.i.value = x; login.i.dispatchEvent(new Event('input')); });
        sug.appendChild(c);
      });
    });
    login.i.addEventListener('input', function () {
      var v = login.i.value.replace(/[^A-Za-z0-9_]/g, '').toLowerCase();
      if (v !== login.i.value) login.i.value = v;
      login.i.classList.remove('lp-bad');
      if (!v) { login.h.className = 'lp-hint'; login.h.textContent = 'Letras, números e _  sem espaços'; }
      else if (v.length < 6) { login.h.className = 'lp-hint warn'; login.h.textContent = v.length + '/6 — faltam ' + (6 - v.length) + ' caractere(s)'; }
      else { login.h.className = 'lp-hint ok'; login.h.textContent = prefixoLogin + v; }
    });
    email.i.addEventListener('input', function () {
      var v = email.i.value.trim();
      if (!v) { email.h.className = 'lp-hint'; email.h.textContent = 'Você receberá a confirmação aqui'; }
      else if (emailOk(v)) { email.h.className = 'lp-hint ok'; email.h.textContent = '✓ E-mail válido'; }
      else { email.h.className = 'lp-hint warn'; email.h.textContent = 'E-mail incompleto'; }
    });
    senha.i.addEventListener('input', function () {
      var v = senha.i.value, n = forca(v);
      bar.style.display = ''; check.style.display = '';
      barI.style.width = n + '%';
      barI.style.background = n < 35 ? '#E87878' : n < 65 ? '#E8A878' : n < 85 ? '#E8D878' : '#6EC99A';
      senha.h.textContent = n < 35 ? 'Senha fraca' : n < 65 ? 'Senha razoável' : n < 85 ? 'Senha boa' : 'Senha forte ✓';
      itens[0].className = v.length >= 8 ? 'ok' : '';
      itens[1].className = /[A-Z]/.test(v) ? 'ok' : '';
      itens[2].className = /[0-9]/.test(v) ? 'ok' : '';
    });
    [nome.i, login.i, email.i].forEach(function (i, k, all) {
      i.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') { ev.preventDefault(); (all[k + 1] || senha.i).focus(); }
      });
    });
    senha.i.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); btn.click(); } });

    function falha(texto, campoRuim) {
      erro.textContent = texto;
      [nome.i, login.i, email.i, senha.i].forEach(function (i) { i.classList.remove('lp-bad'); });
      if (campoRuim) campoRuim.classList.add('lp-bad');
    }
    btn.addEventListener('click', function () {
      var vNome = nome.i.value.trim().replace(/\s+/g, ' ');
      var vLogin = login.i.value.trim().toLowerCase();
      var vEmail = email.i.value.trim().toLowerCase();
      var vSenha = senha.i.value;
      var partes = vNome.split(' ').filter(Boolean);
      if (partes.length < 2) return falha('Informe seu nome e sobrenome completos.', nome.i);
      if (partes.some(function (w) { return w.length < 2; })) return falha('Cada parte do nome deve ter ao menos 2 letras.', nome.i);
      if (vLogin.length < 6) return falha('O nome de usuário precisa ter pelo menos 6 caracteres.', login.i);
      if (!/^[a-z0-9_]+$/.test(vLogin)) return falha('Use apenas letras minúsculas, números e _ no nome de usuário.', login.i);
      if (!emailOk(vEmail)) return falha('Informe um e-mail válido.', email.i);
      if (vSenha.length < 8) return falha('A senha precisa ter pelo menos 8 caracteres.', senha.i);
      falha('');
      btn.disabled = true;
      btn.textContent = 'Criando pedido…';
      var body = { plano_id: p.id, nome: vNome, usuario: vLogin, senha: vSenha, email: vEmail };
      if (donoId) body.dono_id = donoId;
      postJSON('/api/public/comprar-plano', body).then(function (r) {
        btn.disabled = false;
        btn.textContent = 'Continuar para Pagamento →';
        if (!r.ok) {
          var t = errText(r.json, r.status);
          if (!r.json.erro && !r.json.message) t += '. Tente novamente.';
          var marca = r.status === 409 && /usu[áa]rio/i.test(t) ? login.i : null;
          return falha(t, marca);
        }
        var pedido = r.json.pedido_id || r.json.id;
        if (!pedido) return falha('Falha de conexão. Verifique sua internet e tente novamente.');
        fecharSheet('conta');
        iniciar({ pedido: pedido, tipo: 'plano', itemId: p.id });
        pixQR(r.json, r.json.valor_brl !== undefined ? r.json.valor_brl : p.preco, p.nome);
      }).catch(function () {
        btn.disabled = false;
        btn.textContent = 'Continuar para Pagamento →';
        falha('Falha de conexão. Verifique sua internet e tente novamente.');
      });
    });
    nome.i.focus();
  }

  function comprarPacote(pacoteId) {
    var k = pacotes.find(function (x) { return String(x.id) === String(pacoteId); });
    if (!k) { pixErro('Pacote não encontrado. Recarregue a página.'); return; }
    var box = sheet('email', true);
    box.appendChild(el('h3', null, 'Informe seu e-mail'));
    box.appendChild(el('p', 'lp-sub', k.nome + ' · ' + milhar(k.creditos) + ' créditos · ' + precoLongo(pkPreco(k))));
    var email = campo(box, 'lpPacoteEmail', 'E-mail', 'email');
    chipsEmail(email);
    box.appendChild(el('p', 'lp-note', 'Você receberá os dados de acesso neste e-mail após a confirmação do pagamento.'));
    var erro = el('div', 'lp-err');
    box.appendChild(erro);
    var row = el('div', 'lp-row');
    var cancel = el('button', 'lp-btn ghost', 'Cancelar');
    cancel.type = 'button';
    cancel.addEventListener('click', function () { fecharSheet('email'); });
    var ok = el('button', 'lp-btn', 'Continuar para Pagamento →');
    ok.type = 'button';
    row.appendChild(cancel); row.appendChild(ok);
    box.appendChild(row);
    email.i.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); ok.click(); } });
    ok.addEventListener('click', function () {
      var v = email.i.value.trim().toLowerCase();
      if (!v) { erro.textContent = 'Por favor, informe seu e-mail.'; return; }
      if (!emailOk(v)) { erro.textContent = 'E-mail inválido. Verifique e tente novamente.'; return; }
      fecharSheet('email');
      var pix = pixSheet();
      pix.appendChild(el('div', 'lp-spin'));
      pix.appendChild(el('p', 'lp-center', 'Gerando PIX para ' + milhar(k.creditos) + ' créditos · ' + precoLongo(pkPreco(k))));
      var body = { pacote_id: k.id, email: v };
      if (donoId) body.dono_id = donoId;
      postJSON('/api/public/comprar-pacote', body).then(function (r) {
        if (!r.ok) return pixErro(errText(r.json, r.status));
        var pedido = r.json.pedido_id || r.json.id;
        if (!pedido) return pixErro('Resposta inválida do servidor.');
        var cred = r.json.creditos !== undefined ? r.json.creditos : k.creditos;
        iniciar({ pedido: pedido, tipo: 'pacote', itemId: k.id, creditos: cred });
        pixQR(r.json, r.json.valor_brl !== undefined ? r.json.valor_brl : pkPreco(k), milhar(cred) + ' créditos');
      }).catch(function () { pixErro('Falha de conexão. Verifique sua internet e tente novamente.'); });
    });
    email.i.focus();
  }

  // ------------------------------------------------------------ PIX sheet
  function pixSheet() {
    var box = sheet('pix', true, parar);
    box.setAttribute('data-pix', '1');
    box.appendChild(el('h3', null, 'Pagamento via PIX'));
    return box;
  }
  function pixErro(texto) {
    var box = pixSheet();
    var c = el('div', 'lp-center');
    c.appendChild(el('h4', null, 'Algo deu errado'));
    c.appendChild(el('p', 'lp-err', texto));
    var b = el('button', 'lp-btn ghost', 'Fechar');
    b.type = 'button';
    b.addEventListener('click', function () { fecharSheet('pix'); parar(); });
    c.appendChild(b);
    box.appendChild(c);
  }
  function pixQR(o, valor, descricao) {
    var box = pixSheet();
    box.appendChild(el('div', 'lp-amount', precoLongo(valor)));
    var desc = descricao;
    var exp = o.pix_expira_em ? new Date(o.pix_expira_em) : null;
    if (exp && !isNaN(exp.getTime())) {
      compra.expira = exp.getTime();
      desc += ' · expira às ' + String(exp.getHours()).padStart(2, '0') + ':' + String(exp.getMinutes()).padStart(2, '0');
    }
    box.appendChild(el('p', 'lp-sub', desc));
    var st = el('div', 'lp-status');
    st.appendChild(el('i'));
    st.appendChild(el('span', null, 'Aguardando pagamento'));
    box.appendChild(st);
    var qr = el('div', 'lp-qr');
    if (o.qrcode_base64) {
      var img = el('img');
      img.alt = 'QR Code PIX';
      img.width = 200; img.height = 200;
      img.src = 'data:image/png;base64,' + String(o.qrcode_base64);
      qr.appendChild(img);
    } else {
      qr.appendChild(el('div', 'lp-noqr', 'QR Code indisponível'));
    }
    box.appendChild(qr);
    if (o.pix_payload) {
      box.appendChild(el('p', 'lp-note', 'Ou copie o código PIX:'));
      var row = el('div', 'lp-code');
      var inp = el('input');
      inp.readOnly = true;
      inp.value = String(o.pix_payload);
      var cp = el('button', null, 'Copiar');
      cp.type = 'button';
      cp.addEventListener('click', function () {
        function feito() { cp.textContent = 'Copiado ✓'; setTimeout(function () { cp.textContent = 'Copiar'; }, 2500); }
        function velho() { inp.select(); try { document.execCommand('copy'); } catch (e) { /* nothing */ } feito(); }
        if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(inp.value).then(feito, velho);
        else velho();
      });
      row.appendChild(inp); row.appendChild(cp);
      box.appendChild(row);
    }
    box.appendChild(el('p', 'lp-note', 'Após o pagamento, a confirmação é automática.'));
    box.appendChild(el('p', 'lp-note', 'Esta janela fechará sozinha quando confirmado.'));
  }
  function pixExpirado() {
    var tipo = compra ? compra.tipo : null, item = compra ? compra.itemId : null;
    parar();
    var box = pixSheet();
    var c = el('div', 'lp-center');
    c.appendChild(el('h4', null, 'PIX Expirado'));
    c.appendChild(el('p', 'lp-sub', 'O tempo de pagamento expirou. Gere um novo código para tentar novamente.'));
    var b = el('button', 'lp-btn', 'Gerar Novo PIX');
    b.type = 'button';
    b.addEventListener('click', function () {
      fecharSheet('pix');
      if (tipo === 'pacote') comprarPacote(item); else comprarPlano(item);
    });
    c.appendChild(b);
    box.appendChild(c);
  }
  // j: the status answer; for a plan, j.usuario is the login the account
  // was given (a variant of the chosen one when that was taken meanwhile).
  function pixPago(j) {
    var c0 = compra;
    parar();
    var box = pixSheet();
    var c = el('div', 'lp-center');
    var b;
    if (c0.tipo === 'pacote') {
      c.appendChild(el('h4', null, 'Pagamento Confirmado!'));
      c.appendChild(el('p', null, milhar(c0.creditos) + ' créditos adicionados à sua conta de revendedor.'));
      c.appendChild(el('p', 'lp-note', 'Pedido #' + String(c0.pedido).slice(0, 8).toUpperCase()));
      b = el('button', 'lp-btn', 'Ir para o Painel');
      b.addEventListener('click', function () { location.href = '/revenda'; });
    } else {
      c.appendChild(el('h4', null, 'Pagamento confirmado!'));
      c.appendChild(el('p', null, 'Sua conta já está ativa e pronta para uso.'));
      if (j && j.usuario) c.appendChild(el('p', null, 'Seu usuário: ' + j.usuario));
      b = el('button', 'lp-btn', 'Ir para o Login');
      b.addEventListener('click', function () { location.href = '/login'; });
    }
    b.type = 'button';
    c.appendChild(b);
    box.appendChild(c);
  }

  // ------------------------------------------------------------ polling
  function iniciar(c) {
    parar();
    compra = c;
    compra.polls = 0;
    compra.expira = null;
    compra.timer = setInterval(tick, POLL_MS);
  }
  function parar() {
    if (compra && compra.timer) clearInterval(compra.timer);
    compra = null;
  }
  // The order's own expiry decides when it has expired; only without one
  // does the poll count.
  function tick() {
    if (!compra) return;
    var c = compra;
    c.polls++;
    var vencido = c.expira ? Date.now() >= c.expira : c.polls > POLL_LIMIT;
    fetch('/api/public/pedidos/' + encodeURIComponent(c.pedido) + '/status', { credentials: 'same-origin' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (j) {
        if (compra !== c) return;
        var st = j && j.status;
        if (st === 'pago') return pixPago(j);
        if (st === 'expirado' || st === 'cancelado' || vencido) return pixExpirado();
      })
      .catch(function () { if (compra === c && vencido) pixExpirado(); });
  }

  // ------------------------------------------------------------ page
  function pagina() {
    var nav = document.getElementById('navbar');
    function onScroll() { if (nav) nav.classList.toggle('scrolled', window.scrollY > rolagem); }
    window.addEventListener('scroll', onScroll, { passive: true });
    onScroll();
    var rev = document.querySelectorAll('.reveal');
    if ('IntersectionObserver' in window) {
      var io = new IntersectionObserver(function (es) {
        es.forEach(function (e) { if (e.isIntersecting) { e.target.classList.add('visible'); io.unobserve(e.target); } });
      }, { threshold: 0.12 });
      rev.forEach(function (r) { io.observe(r); });
    } else {
      rev.forEach(function (r) { r.classList.add('visible'); });
    }
    document.querySelectorAll('.faq-item').forEach(function (item) {
      var q = item.querySelector('.faq-q') || item;
      q.addEventListener('click', function () { item.classList.toggle('open'); });
    });
  }

  // The package cards in their order. o.vazio: the text without packages;
  // o.itens: how many features a card lists; o.botao and o.abrir(k): its button.
  function desenharPacotes(grid, estado, o) {
    clear(grid);
    if (estado === 'erro') { grid.appendChild(el('p', 'lp-msg', 'Não foi possível carregar os pacotes. Recarregue a página.')); return; }
    if (!pacotes.length) { grid.appendChild(el('p', 'lp-msg', o.vazio)); return; }
    pacotes.slice().sort(function (a, b) { return (a.ordem || 0) - (b.ordem || 0); }).forEach(function (k) {
      var card = el('div', 'pk-card' + (k.destaque ? ' featured' : ''));
      if (k.destaque) card.appendChild(el('span', 'pk-badge', k.badge || 'DESTAQUE'));
      card.appendChild(el('h3', null, k.nome));
      if (k.periodo) card.appendChild(el('small', null, k.periodo));
      card.appendChild(el('div', 'pk-price', precoLongo(pkPreco(k))));
      card.appendChild(el('div', 'pk-cred', milhar(k.creditos) + ' créditos'));
      var ul = el('ul');
      (Array.isArray(k.features) ? k.features : []).slice(0, o.itens).forEach(function (f) { ul.appendChild(el('li', null, '✓ ' + f)); });
      card.appendChild(ul);
      var b = el('button', 'btn-primary', o.botao);
      b.type = 'button';
      b.addEventListener('click', function () { o.abrir(k); });
      card.appendChild(b);
      grid.appendChild(card);
    });
  }

  function carregar() {
    if (vistas.antesDeCarregar) vistas.antesDeCarregar();
    getJSON('/api/public/planos').then(function (j) {
      planos = Array.isArray(j) ? j : (j && Array.isArray(j.planos) ? j.planos : []);
      renderPlanos();
    }).catch(function () { planos = []; renderPlanos('erro'); });
    getJSON('/api/public/pacotes').then(function (j) {
      pacotes = Array.isArray(j) ? j : (j && Array.isArray(j.pacotes) ? j.pacotes : []);
      renderPacotes();
    }).catch(function () { pacotes = []; renderPacotes('erro'); });
  }

  function intencao() {
    var id = null;
    try { id = sessionStorage.getItem('pix_plan_intent'); if (id) sessionStorage.removeItem('pix_plan_intent'); } catch (e) { id = null; }
    if (id) setTimeout(function () { comprarPlano(id); }, 600);
  }

  // Starts the page once the document is parsed: styles, page effects, the
  // entry file's extras, then the store's lists and a pending plan intent.
  function montar(v) {
    Object.keys(v || {}).forEach(function (k) { vistas[k] = v[k]; });
    function init() {
      addStyles();
      pagina();
      if (vistas.extras) vistas.extras();
      carregar();
      intencao();
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
  }

  return {
    el: el, clear: clear, num: num, precoCurto: precoCurto, precoLongo: precoLongo, pkPreco: pkPreco, milhar: milhar,
    planos: function () { return planos; },
    pacotes: function () { return pacotes; },
    comprarPlano: comprarPlano,
    comprarPacote: comprarPacote,
    desenharPacotes: desenharPacotes,
    montar: montar
  };
};
