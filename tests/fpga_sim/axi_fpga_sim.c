// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated FPGA register window for zorvid's system tests: a misc device
 * named axi_fpga_dev backed by two pages, mapped into user space uncached, the
 * way a driver maps device registers. Test scaffolding, never shipped.
 *
 * The kernel's view of the two duty registers is read and written through
 * module parameters, so a test can clobber reg84 from the kernel side:
 *   /sys/module/axi_fpga_sim/parameters/reg84
 *   /sys/module/axi_fpga_sim/parameters/rega0
 * and the node can go away and come back while the module stays, as when an
 * FPGA image is reloaded under a process that has it mapped (the mapping
 * keeps the same pages):
 *   /sys/module/axi_fpga_sim/parameters/present
 * With "fresh" set, the node comes back instead on new zeroed pages, as after
 * a reload that resets the registers: a process still mapping the pages of
 * the node before sees none of it, and the kernel's view is the new pages'.
 *   /sys/module/axi_fpga_sim/parameters/fresh
 * Earlier pages stay allocated (a mapping may still use them) until the
 * module is removed, when no mapping is left.
 */
#include <linux/gfp.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/vmalloc.h>

#define WINDOW_SIZE 8192
#define WINDOW_ORDER 1
#define REG84 0x84
#define REGA0 0xA0

#define MAX_WINDOWS 256

static struct page *window_pages;
static bool present;
static bool fresh;
static void __iomem *window; /* the kernel's uncached view */
/* Every window made, the current one last: freed when the module goes. */
static struct page *all_pages[MAX_WINDOWS];
static void __iomem *all_windows[MAX_WINDOWS];
static int windows;

static int axi_fpga_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long size = vma->vm_end - vma->vm_start;

	if (vma->vm_pgoff != 0 || size > WINDOW_SIZE)
		return -EINVAL;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(window_pages), size,
			       vma->vm_page_prot);
}

static const struct file_operations axi_fpga_fops = {
	.owner = THIS_MODULE,
	.mmap = axi_fpga_mmap,
};

static struct miscdevice axi_fpga_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "axi_fpga_dev",
	.fops = &axi_fpga_fops,
};

static int reg_set(const char *val, const struct kernel_param *kp)
{
	u32 word;
	int err = kstrtou32(val, 0, &word);

	if (err)
		return err;
	if (!window)
		return -ENODEV;
	writel(word, window + (unsigned long)kp->arg);
	return 0;
}

static int reg_get(char *buf, const struct kernel_param *kp)
{
	if (!window)
		return -ENODEV;
	return sprintf(buf, "0x%08x\n", readl(window + (unsigned long)kp->arg));
}

static const struct kernel_param_ops reg_ops = {
	.set = reg_set,
	.get = reg_get,
};

/* New zeroed pages, made the current window. */
static int new_window(void)
{
	struct page *pages[1 << WINDOW_ORDER];
	struct page *p;
	void __iomem *v;
	int i;

	if (windows == MAX_WINDOWS)
		return -ENOSPC;
	p = alloc_pages(GFP_KERNEL | __GFP_ZERO, WINDOW_ORDER);
	if (!p)
		return -ENOMEM;
	for (i = 0; i < (1 << WINDOW_ORDER); i++)
		pages[i] = p + i;
	v = (void __iomem *)vmap(pages, 1 << WINDOW_ORDER, VM_MAP, pgprot_noncached(PAGE_KERNEL));
	if (!v) {
		__free_pages(p, WINDOW_ORDER);
		return -ENOMEM;
	}
	all_pages[windows] = p;
	all_windows[windows] = v;
	windows++;
	window_pages = p;
	window = v;
	return 0;
}

static void free_windows(void)
{
	window = NULL;
	while (windows > 0) {
		windows--;
		vunmap((void __force *)all_windows[windows]);
		__free_pages(all_pages[windows], WINDOW_ORDER);
	}
}

static int present_set(const char *val, const struct kernel_param *kp)
{
	bool on;
	int err = kstrtobool(val, &on);

	if (err)
		return err;
	if (on == present)
		return 0;
	if (on) {
		if (fresh) {
			err = new_window();
			if (err)
				return err;
		}
		err = misc_register(&axi_fpga_misc);
		if (err)
			return err;
	} else {
		misc_deregister(&axi_fpga_misc);
	}
	present = on;
	return 0;
}

static int present_get(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%d\n", present ? 1 : 0);
}

static const struct kernel_param_ops present_ops = {
	.set = present_set,
	.get = present_get,
};

module_param_cb(reg84, &reg_ops, (void *)REG84, 0600);
MODULE_PARM_DESC(reg84, "reg84 as the kernel sees it; writing clobbers it");
module_param_cb(rega0, &reg_ops, (void *)REGA0, 0600);
MODULE_PARM_DESC(rega0, "rega0 as the kernel sees it; writing clobbers it");
module_param_cb(present, &present_ops, NULL, 0600);
MODULE_PARM_DESC(present, "whether the node is there; 0 takes it away, 1 brings it back");
module_param(fresh, bool, 0600);
MODULE_PARM_DESC(fresh, "whether the node comes back on new zeroed registers");

static int __init axi_fpga_init(void)
{
	int err = new_window();

	if (err)
		return err;
	err = misc_register(&axi_fpga_misc);
	if (err) {
		free_windows();
		return err;
	}
	present = true;
	return 0;
}

static void __exit axi_fpga_exit(void)
{
	if (present)
		misc_deregister(&axi_fpga_misc);
	free_windows();
}

module_init(axi_fpga_init);
module_exit(axi_fpga_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated FPGA register window for zorvid's system tests");
