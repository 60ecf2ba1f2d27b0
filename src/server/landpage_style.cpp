/*
 * Holds the landing page's built-in style sheet as one constant raw string and hands it out as a
 * view. The sheet lays out a centred column on a blue gradient, link cards in a list and a version
 * line. It then restates body, h1, li, a, .button and .version with motion: a shifting gradient, a
 * bouncing title, floating cards and pulsing links. Where both blocks set a property the later one
 * wins, so h1 ends at 4.5em; a property only the first block sets, such as the links'
 * text-decoration: none, still applies. The media query comes last, so at 768px wide or less h1
 * drops to 3.5em and the cards widen to 90%.
 */
#include "server/landpage_style.h"

namespace server {
namespace {

// Two generations of the same rules: the first is the plain layout, the
// second adds the motion. Later rules win where both set a property, so the
// first block can stay as the fallback for anything the second leaves out.
constexpr std::string_view kCSS = R"css(
		/* ===== 基础样式 ===== */
		body {
			font-family: Arial, sans-serif;
			font-size: 18px;
			line-height: 1.8;
			color: #ffffff;
			text-align: center;
			margin: 0;
			padding: 0;
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			justify-content: center;
			align-items: center;
			background: linear-gradient(45deg, #6e7dff, #00b5e2);
		}

		/* 标题 */
		h1 {
			font-size: 4em;
			font-weight: bold;
			margin: 20px 0;
			text-shadow: 2px 2px 10px rgba(0, 0, 0, 0.3);
			animation: fadeInDown 1s ease-out;
		}

		h2 {
			font-size: 2em;
			margin: 10px 0;
			animation: fadeInUp 1s ease-out;
		}

		/* 段落 */
		p {
			font-size: 1.5em;
			color: #e0e0e0;
			max-width: 800px;
			margin: 20px auto;
		}

		/* 链接列表 */
		ul {
			list-style: none;
			padding: 0;
			margin: 50px 0;
			width: 100%;
			display: flex;
			flex-direction: column;
			align-items: center;
		}

		li {
			background: rgba(255, 255, 255, 0.1);
			border-radius: 15px;
			width: 80%;
			max-width: 600px;
			margin: 15px;
			padding: 20px;
			font-size: 1.5em;
			transition: transform 0.3s ease, box-shadow 0.3s ease;
		}

		li:hover {
			transform: translateY(-5px);
			box-shadow: 0 10px 25px rgba(0, 0, 0, 0.3);
		}

		a {
			color: #ffffff;
			text-decoration: none;
			font-weight: bold;
			font-size: 1.4em;
			padding: 10px 20px;
			border-radius: 10px;
			display: inline-block;
			transition: background 0.3s ease;
		}

		a:hover {
			background: rgba(255, 255, 255, 0.2);
		}

		/* 按钮 */
		.button {
			background: #ffffff;
			color: #6e7dff;
			border: none;
			border-radius: 30px;
			padding: 15px 40px;
			font-size: 1.2em;
			font-weight: bold;
			cursor: pointer;
			animation: fadeInUp 1.2s ease-out;
		}

		/* 版本信息 */
		.version {
			font-size: 1.2em;
			color: #f0f0f0;
			margin-top: 40px;
		}

		@keyframes fadeInDown {
			from { opacity: 0; transform: translateY(-30px); }
			to { opacity: 1; transform: translateY(0); }
		}

		@keyframes fadeInUp {
			from { opacity: 0; transform: translateY(30px); }
			to { opacity: 1; transform: translateY(0); }
		}

		/* ===== 动画增强版 ===== */
		/* 背景渐变动画 */
		body {
			background: linear-gradient(45deg, #6e7dff, #00b5e2);
			background-size: 200% 200%;
			animation: gradientShift 8s ease infinite alternate;
		}

		@keyframes gradientShift {
			0% { background: linear-gradient(45deg, #6e7dff, #00b5e2); }
			100% { background: linear-gradient(45deg, #00b5e2, #6e7dff); }
		}

		/* 标题弹跳 */
		h1 {
			font-size: 4.5em;
			font-weight: bold;
			color: #ffffff;
			margin: 20px 0;
			text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
			animation: bounce 3s ease-in-out infinite;
		}

		@keyframes bounce {
			0%, 100% { transform: translateY(0); }
			50% { transform: translateY(-10px); }
		}

		/* 卡片漂浮 */
		li {
			background: rgba(255, 255, 255, 0.15);
			border-radius: 20px;
			width: 80%;
			max-width: 600px;
			margin: 15px;
			padding: 25px;
			box-sizing: border-box;
			font-size: 1.6em;
			backdrop-filter: blur(10px);
			-webkit-backdrop-filter: blur(10px);
			cursor: pointer;
			transition: transform 0.3s ease, box-shadow 0.3s ease;
			animation: float 5s ease-in-out infinite alternate;
		}

		li:hover {
			transform: translateY(-5px) scale(1.05);
			box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
		}

		@keyframes float {
			from { transform: translateY(0); }
			to { transform: translateY(-10px); }
		}

		/* 链接脉动 */
		a {
			color: #ffffff;
			font-weight: bold;
			font-size: 1.5em;
			padding: 12px 25px;
			border-radius: 12px;
			background: rgba(255, 255, 255, 0.15);
			display: inline-block;
			transition: background 0.3s ease, transform 0.3s ease;
			animation: pulse 3s ease-in-out infinite;
		}

		a:hover {
			background: rgba(255, 255, 255, 0.25);
			transform: scale(1.1);
		}

		@keyframes pulse {
			0%, 100% { transform: scale(1); }
			50% { transform: scale(1.05); }
		}

		/* 按钮脉动 */
		.button {
			animation: pulse 2s ease-in-out infinite;
		}

		.button:hover {
			background: #f0f0f0;
		}

		/* 版本信息 */
		.version {
			font-size: 1.3em;
			color: #f0f0f0;
			margin-top: 50px;
		}

		/* 窄屏适配 */
		@media (max-width: 768px) {
			h1 {
				font-size: 3.5em;
			}

			li {
				width: 90%;
				font-size: 1.4em;
			}
		}
	)css";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole program, and
// NewLandingPage copies it into the page when no sheet is given. The string begins with a newline
// and ends with a tab, and those bytes land inside the style element as they are. It contains no
// "</style", so it passes the renderer's check. The default is chosen only when the given sheet is
// empty, so a sheet of one space is kept as given.
std::string_view DefaultLandingPageCSS() { return kCSS; }

}  // namespace server
