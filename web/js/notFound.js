// 404 page: a particle network on the background canvas and a looping
// terminal line.
(function () {
  'use strict';

  var CORES = ['196,164,232', '155,184,240', '168,212,200'];
  var MAX_PARTICULAS = 80;
  var AREA_POR_PARTICULA = 14000;
  var DIST_MOUSE = 200;
  var DIST_LIGACAO = 120;
  var VEL_MAX = 0.8;

  var canvas = document.getElementById('particulas');
  var ctx = canvas.getContext('2d');
  var largura = 0;
  var altura = 0;
  var particulas = [];
  var mouse = { x: -1e6, y: -1e6 };

  function aleatorio(min, max) { return min + Math.random() * (max - min); }

  function quantidade(w, h) {
    return Math.min(Math.floor(w * h / AREA_POR_PARTICULA), MAX_PARTICULAS);
  }

  // nova makes a particle; a reborn one starts just above or below the window.
  function nova(renascer) {
    var y = renascer ? (Math.random() < 0.5 ? aleatorio(-20, 0) : aleatorio(altura, altura + 20)) : aleatorio(0, altura);
    return {
      x: aleatorio(0, largura),
      y: y,
      vx: aleatorio(-0.175, 0.175),
      vy: aleatorio(-0.175, 0.175),
      r: aleatorio(0.4, 2.0),
      cor: CORES[Math.floor(Math.random() * CORES.length)],
      opacidade: aleatorio(0.15, 0.65),
      vida: 0,
      duracao: Math.floor(aleatorio(200, 500))
    };
  }

  function redimensionar() {
    largura = window.innerWidth;
    altura = window.innerHeight;
    canvas.width = largura;
    canvas.height = altura;
    particulas = [];
    var n = quantidade(largura, altura);
    for (var i = 0; i < n; i++) particulas.push(nova(false));
    canvas.setAttribute('data-particles', String(n));
  }

  function mover(p, i) {
    var dx = mouse.x - p.x;
    var dy = mouse.y - p.y;
    var d = Math.sqrt(dx * dx + dy * dy);
    if (d < DIST_MOUSE && d > 0) {
      p.vx += (dx / d) * 0.012;
      p.vy += (dy / d) * 0.012;
    }
    var v = Math.sqrt(p.vx * p.vx + p.vy * p.vy);
    if (v > VEL_MAX) { p.vx = p.vx / v * VEL_MAX; p.vy = p.vy / v * VEL_MAX; }
    p.x += p.vx;
    p.y += p.vy;
    p.vida++;
    var fora = p.x < -20 || p.x > largura + 20 || p.y < -20 || p.y > altura + 20;
    if (p.vida >= p.duracao || fora) particulas[i] = nova(true);
  }

  function desenhar() {
    ctx.clearRect(0, 0, largura, altura);
    particulas.forEach(mover);
    for (var i = 0; i < particulas.length; i++) {
      var a = particulas[i];
      for (var j = i + 1; j < particulas.length; j++) {
        var b = particulas[j];
        var dx = a.x - b.x;
        var dy = a.y - b.y;
        var d = Math.sqrt(dx * dx + dy * dy);
        if (d < DIST_LIGACAO) {
          ctx.strokeStyle = 'rgba(196,164,232,' + ((1 - d / DIST_LIGACAO) * 0.08) + ')';
          ctx.lineWidth = 0.5;
          ctx.beginPath();
          ctx.moveTo(a.x, a.y);
          ctx.lineTo(b.x, b.y);
          ctx.stroke();
        }
      }
    }
    particulas.forEach(function (p) {
      var alfa = p.opacidade * Math.sin(Math.PI * p.vida / p.duracao);
      ctx.fillStyle = 'rgba(' + p.cor + ',' + Math.max(alfa, 0) + ')';
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, Math.PI * 2);
      ctx.fill();
    });
    window.requestAnimationFrame(desenhar);
  }

  window.addEventListener('resize', redimensionar);
  window.addEventListener('mousemove', function (ev) { mouse.x = ev.clientX; mouse.y = ev.clientY; });
  window.addEventListener('mouseleave', function () { mouse.x = -1e6; mouse.y = -1e6; });
  redimensionar();
  window.requestAnimationFrame(desenhar);

  // ---- terminal ------------------------------------------------------

  var LINHAS = [
    { cmd: 'lumo resolve --path /???  →  ', res: 'NOT_FOUND', cls: 't-err' },
    { cmd: 'lumo trace --route 404    →  ', res: 'TUNNEL_BROKEN', cls: 't-err' },
    { cmd: 'lumo ping --host origin   →  ', res: 'NO_RESPONSE', cls: 't-err' },
    { cmd: 'lumo reconnect --auto     →  ', res: 'REDIRECTING...', cls: 't-ok' }
  ];
  var terminal = document.getElementById('terminal');

  function digitar(n) {
    var linha = LINHAS[n % LINHAS.length];
    var total = linha.cmd + linha.res;
    var pos = 0;
    terminal.textContent = '';
    var cmd = document.createTextNode('');
    var res = document.createElement('span');
    res.className = linha.cls;
    terminal.appendChild(cmd);
    terminal.appendChild(res);
    (function passo() {
      pos++;
      cmd.data = total.slice(0, Math.min(pos, linha.cmd.length));
      res.textContent = pos > linha.cmd.length ? total.slice(linha.cmd.length, pos) : '';
      if (pos < total.length) setTimeout(passo, aleatorio(40, 70));
      else setTimeout(function () { digitar(n + 1); }, 2800);
    })();
  }

  setTimeout(function () { digitar(0); }, 900);
})();
